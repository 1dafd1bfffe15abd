#pragma once
// The fonts compiled into the program: JetBrains Mono (family "JetBrains Mono"), the
// Material Icons icon font (family "Material Icons") and, when the build found it,
// the interface face Inter (family "Inter"). A face that is not compiled in is
// skipped; the theme then falls back to the platform's sans-serif face.

namespace velmor::ui {

// Registers the embedded fonts with the application's font database. Call once after
// the QGuiApplication exists; later calls do nothing.
void registerFonts();

} // namespace velmor::ui
