#pragma once
// The few values that differ per operating system. Windows is the first target; other
// platforms report honest values of their own.

#include <QString>

namespace velmor::platform {

// Name sent as the device name at sign-in: "Windows PC" on Windows, "Linux PC" on
// Linux, "Mac" on macOS.
QString deviceName();

// Platform key sent at sign-in and used to pick the update entry: "windows",
// "linux" or "macos".
QString platformKey();

// The per-user application folder: the system's application-data location plus
// the sub-folder "velmor". Not created here.
QString appDataDir();

} // namespace velmor::platform
