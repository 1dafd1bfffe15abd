#pragma once
// Finding, in output not yet parsed, the stretches in which every line feed scrolls
// the main screen once: what lets TerminalModel::write() know ahead which of the lines
// it is about to build are pushed out of the scroll-back by the same call.
//
// These scans read bytes by their syntax alone, from the parser's ground state; they
// only find candidates, and TerminalModel checks the parser's real state before
// relying on one.

#include <cstddef>
#include <string_view>

namespace velmor::terminal {

// The leading part of some output (read from the ground state) in which every line
// feed, given the cursor on the bottom row of a full-screen region of the main screen,
// scrolls that screen: printing, C0 controls, CSI sequences that stay on the cursor's
// row (pen, erase in line, horizontal moves, inserting and deleting characters), OSC
// strings, character set designations and keypad modes. It ends before the first
// anything else and before a sequence cut off by the end; `feeds` counts the LF, VT
// and FF in it (each executed in the ground state, where the parser reads them too).
struct FeedRun {
    size_t end = 0;
    size_t feeds = 0;
};
FeedRun scanFeedRun(std::string_view bytes);

// The length of what stopped a FeedRun at the start of `bytes` (not empty): an escape
// sequence, skipped roughly by its syntax, or anything else up to the next byte after
// which the parser may be back in the ground state.
size_t skipStop(std::string_view bytes);

} // namespace velmor::terminal
