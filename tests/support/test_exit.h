#pragma once
// The end of a test process, once its verdict is out.

namespace velmor::test {

// Returns `code` from main(). Under Wine the process is ended right here instead: Wine
// now and then hangs in the exit that follows (static destructors, thread detach) after
// every test has passed, and the run would only end at its time-out. Real Windows and
// other systems exit normally.
int finishTestProcess(int code);

} // namespace velmor::test
