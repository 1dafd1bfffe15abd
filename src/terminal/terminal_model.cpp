#include "terminal/terminal_model.h"

#include "terminal/byte_scan.h"
#include "terminal/feed_run.h"

#include <algorithm>

namespace velmor::terminal {

TerminalModel::TerminalModel(int cols, int rows, size_t scrollbackLines)
    : _screen(cols, rows, scrollbackLines) {}

TerminalModel::~TerminalModel() = default;

// ---- Host output -----------------------------------------------------------------

void TerminalModel::write(std::string_view bytes) {
    // Dropping a line takes more line feeds after it than the scroll-back holds lines.
    // Counting them first is much cheaper than looking for stretches, and most output
    // has too few for any stretch to qualify.
    const size_t capacity = _screen.scrollback().capacity();
    const auto feedsIn = [](std::string_view part) {
        return scan::countFeeds(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    };
    size_t pos = 0;
    size_t feedsLeft = _discardLines && bytes.size() > capacity ? feedsIn(bytes) : 0;
    while (feedsLeft > capacity) {
        const FeedRun run = _parser.idle() ? scanFeedRun(bytes.substr(pos)) : FeedRun{};
        if (run.feeds > capacity) {
            _screen.beginDiscarding(run.feeds);
            _parser.feed(bytes.data() + pos, run.end);
            _screen.endDiscarding();
        } else {
            _parser.feed(bytes.data() + pos, run.end);
        }
        pos += run.end;
        feedsLeft -= run.feeds;
        if (pos == bytes.size())
            return;
        const size_t stop = skipStop(bytes.substr(pos));
        _parser.feed(bytes.data() + pos, stop);
        feedsLeft -= feedsIn(bytes.substr(pos, stop));
        pos += stop;
    }
    _parser.feed(bytes.data() + pos, bytes.size() - pos);
}

size_t TerminalModel::write(std::string_view bytes, size_t maxBytes) {
    const size_t n = std::min(bytes.size(), maxBytes);
    write(bytes.substr(0, n));
    return n;
}

size_t TerminalModel::discardableLength(std::string_view bytes) const {
    // A stretch of `feeds` line feeds drops all but its last `kept` lines; one worth a
    // call of its own drops at least a fifth of them.
    const size_t kept = _screen.scrollback().capacity() + size_t(_screen.rows());
    const size_t needed = kept + kept / 4 + 1;
    if (!_discardLines || bytes.size() < needed || !_parser.idle())
        return 0;
    // Counting the line feeds alone first keeps the scan off output of long lines, and
    // a sample turns most of that down after its first 32 KiB.
    const auto feedsIn = [](std::string_view part) {
        return scan::countFeeds(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    };
    const size_t sample = std::min(bytes.size(), size_t(32) << 10);
    size_t feeds = feedsIn(bytes.substr(0, sample));
    if (2 * feeds * bytes.size() < needed * sample) // fewer than half the line feeds needed
        return 0;
    feeds += feedsIn(bytes.substr(sample));
    if (feeds < needed)
        return 0;
    size_t pos = 0;
    while (bytes.size() - pos >= needed) {
        const FeedRun run = scanFeedRun(bytes.substr(pos));
        if (run.feeds >= needed)
            return pos + run.end;
        pos += run.end;
        if (pos == bytes.size())
            break;
        pos += skipStop(bytes.substr(pos));
    }
    return 0;
}

void TerminalModel::writeLocal(std::string_view bytes) {
    _localParser.feed(bytes.data(), bytes.size());
    _localParser.reset();
}

// ---- Size ------------------------------------------------------------------------

void TerminalModel::resize(int cols, int rows, int pixelWidth, int pixelHeight) {
    cols = std::clamp(cols, 1, Screen::kMaxDimension);
    rows = std::clamp(rows, 1, Screen::kMaxDimension);
    const bool changed = cols != _screen.cols() || rows != _screen.rows() ||
                         pixelWidth != _screen.pixelWidth() || pixelHeight != _screen.pixelHeight();
    _screen.setPixelSize(pixelWidth, pixelHeight);
    _screen.resize(cols, rows);
    if (changed && onResize)
        onResize(cols, rows, pixelWidth, pixelHeight);
}

// ---- Events of the decoder -------------------------------------------------------

void TerminalModel::reply(std::string bytes) {
    if (onOutput)
        onOutput(std::move(bytes));
}

void TerminalModel::bell() {
    if (onBell)
        onBell();
}

void TerminalModel::titleChanged(const std::string& title) {
    if (onTitleChanged)
        onTitleChanged(title);
}

void TerminalModel::clipboardWrite(std::string_view targets, std::string_view base64) {
    if (onClipboardWrite)
        onClipboardWrite(std::string(targets), std::string(base64));
}

// ---- User input ------------------------------------------------------------------

void TerminalModel::sendKey(Key key, int modifiers) {
    std::string s = encodeKey(key, modifiers, inputModes());
    if (!s.empty())
        reply(std::move(s));
}

void TerminalModel::sendText(std::string_view utf8, int modifiers) {
    if (utf8.empty())
        return;
    reply(encodeText(utf8, modifiers));
}

void TerminalModel::paste(std::string_view utf8) {
    std::string s = encodePaste(utf8, inputModes());
    if (!s.empty())
        reply(std::move(s));
}

bool TerminalModel::sendMouse(const MouseEvent& event) {
    std::string s = encodeMouse(event, inputModes());
    if (s.empty())
        return false;
    reply(std::move(s));
    return true;
}

void TerminalModel::sendFocus(bool focused) {
    std::string s = encodeFocus(focused, inputModes());
    if (!s.empty())
        reply(std::move(s));
}

} // namespace velmor::terminal
