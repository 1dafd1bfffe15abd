// TerminalView driven like a user would: keys, shortcuts, mouse, wheel, clipboard, find,
// zoom, and floods of output, on the offscreen platform.
#include "terminal/terminal_model.h"
#include "ui/terminal/terminal_view.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPaintEvent>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace velmor::terminal;
using velmor::ui::TerminalView;

namespace {

// Both sides of a comparison pass through here. DEL is left as it is and counts as an ordinary
// character.
std::string esc(const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
        if (ch == 0x1b) {
            out += "\\e";
        } else if (ch < 0x20) {
            out += '^';
            out += std::to_string(int(ch));
        } else {
            out += char(ch);
        }
    }
    return out;
}

// Stores the bounding rectangle of each paint event, so the size of the list is also the number of
// paints.
class PaintRecorder : public QObject {
public:
    std::vector<QRect> rects;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            rects.push_back(static_cast<QPaintEvent*>(e)->rect());
        // Returning false passes the event on, so the view still paints while it is being watched.
        return false;
    }
};

// Each test gets its own model with a view on top. Whatever the model sends to the host collects
// in output, which tests clear between steps.
class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_unique<TerminalModel>(80, 24);
        model->onOutput = [this](std::string s) {
            output += s;
        };
        view = std::make_unique<TerminalView>(*model);
        view->resize(820, 500);
        view->show();
        view->setFocus();
        // Focus and painting depend on a window that is really shown, so a test does not go on
        // without it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    void TearDown() override {
        // The view works on the model by reference and therefore goes first.
        view.reset();
        model.reset();
    }
    // Lets pending parsing and the next frame run.
    void settle() {
        // Each wait runs the event loop, so timers and paints are served. Together they last about
        // 100 ms, several frames of 16 ms.
        for (int i = 0; i < 5; ++i)
            QTest::qWait(20);
    }
    // Adds the view's 4 pixel margin and half a cell, so rounding cannot land in a neighbour: with
    // cells 20 high, row 0 gives y = 14. The cell size is read on each call because zooming
    // changes it.
    QPoint cellCenter(int col, int row) const {
        const QSizeF c = view->cellSize();
        return QPoint(int(4 + (col + 0.5) * c.width()), int(4 + (row + 0.5) * c.height()));
    }

    std::unique_ptr<TerminalModel> model;
    std::unique_ptr<TerminalView> view;
    std::string output;
};

TEST_F(ViewTest, SizesTheModelToTheCellsThatFitAndReportsIt) {
    std::vector<int> reported;
    // Replacing the callback after the set-up leaves out the first sizing; only the resize below
    // is recorded.
    model->onResize = [&](int c, int r, int, int) {
        reported = {c, r};
    };
    view->resize(600, 300);
    const QSizeF cell = view->cellSize();
    // The 8 is the 4 pixel margin on both sides, and the width gives up 10 more. A partly fitting
    // cell does not count: (300 - 8) / 20 is 14.6, so there are 14 rows.
    EXPECT_EQ(model->cols(), int((600 - 10 - 8) / cell.width()));
    EXPECT_EQ(model->rows(), int((300 - 8) / cell.height()));
    EXPECT_EQ(reported, (std::vector<int>{model->cols(), model->rows()}));
    EXPECT_EQ(cell.height(), 20); // 14 pixels at line height 1.4
}

TEST_F(ViewTest, KeysAreSentAtOnceWithoutWaitingForAPaint) {
    // Qt reports Shift+Tab as the separate key Backtab, hence its own row.
    const std::vector<std::tuple<Qt::Key, Qt::KeyboardModifiers, std::string>> cases = {
        {Qt::Key_A, Qt::NoModifier, "a"},
        {Qt::Key_C, Qt::ControlModifier, "\x03"},
        {Qt::Key_Up, Qt::NoModifier, "\x1b[A"},
        {Qt::Key_Up, Qt::ControlModifier, "\x1b[1;5A"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "\x1b[Z"},
        {Qt::Key_Tab, Qt::NoModifier, "\t"},
        {Qt::Key_F5, Qt::NoModifier, "\x1b[15~"},
        {Qt::Key_X, Qt::AltModifier, "\x1bx"},
        {Qt::Key_Return, Qt::NoModifier, "\r"},
        {Qt::Key_Backspace, Qt::NoModifier, "\x7f"},
    };
    for (const auto& [key, mods, bytes] : cases) {
        output.clear();
        // There is no settle() after the click: the bytes must be there as soon as the key event
        // has been handled.
        QTest::keyClick(view.get(), key, mods);
        EXPECT_EQ(esc(output), esc(bytes)) << "key " << key;
    }
    EXPECT_TRUE(view->hasFocus()); // Tab did not move the focus away
}

TEST_F(ViewTest, CopyAndPasteShortcutsUseBracketedPasteWhenAsked) {
    view->write("hello world\r\n");
    const int64_t top = model->firstVisibleAbsolute();
    view->setSelection({top, 0}, {top, 4});
    // Emptied first so that text left from earlier cannot pass for a copy.
    QApplication::clipboard()->clear();
    // Copying needs Shift as well, because Ctrl+C alone sends byte 3 to the host.
    QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "hello");
    view->setSelection({top, 6}, {top, 10});
    QTest::keyClick(view.get(), Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "world");
    EXPECT_EQ(output, ""); // copying sends nothing

    // The text holds an end marker. Without bracketed paste it goes out unchanged apart from the
    // line ends; with it the marker is removed.
    QApplication::clipboard()->setText("ls\n\x1b[201~rm -rf /\n");
    QTest::keyClick(view.get(), Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(esc(output), esc("ls\r\x1b[201~rm -rf /\r")); // as typed: no bracket to end early
    output.clear();
    view->write("\x1b[?2004h");
    QTest::keyClick(view.get(), Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_EQ(esc(output), esc("\x1b[200~ls\rrm -rf /\r\x1b[201~"));
}

TEST_F(ViewTest, MouseSelectsCharactersWordsAndLinesAndShiftBypassesReporting) {
    view->write("alpha beta-gamma delta\r\nsecond line");
    QTest::mousePress(view.get(), Qt::LeftButton, {}, cellCenter(2, 0));
    // The drag runs from column 2 to column 8 and both cells count, which gives seven characters.
    QTest::mouseMove(view.get(), cellCenter(8, 0));
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, cellCenter(8, 0));
    EXPECT_EQ(view->selectedText(), "pha bet");

    // A double click takes the word under the pointer, and the hyphen belongs to it.
    QTest::mouseDClick(view.get(), Qt::LeftButton, {}, cellCenter(8, 0));
    EXPECT_EQ(view->selectedText(), "beta-gamma");
    // This press must follow the double click at once and on the same cell to count as the third;
    // a wait in between would make it a new single click.
    QTest::mousePress(view.get(), Qt::LeftButton, {}, cellCenter(8, 0)); // third click
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, cellCenter(8, 0));
    EXPECT_EQ(view->selectedText(), "alpha beta-gamma delta");

    view->clearSelection();
    // From here on the program asks for the mouse, so a plain click is reported and selects
    // nothing. Column 3 and row 1 are sent as 4 and 2, with M for the press and m for the release.
    view->write("\x1b[?1000h\x1b[?1006h");
    output.clear();
    QTest::mousePress(view.get(), Qt::LeftButton, {}, cellCenter(3, 1));
    QTest::mouseRelease(view.get(), Qt::LeftButton, {}, cellCenter(3, 1));
    EXPECT_EQ(esc(output), esc("\x1b[<0;4;2M\x1b[<0;4;2m"));
    output.clear();
    QTest::mousePress(view.get(), Qt::LeftButton, Qt::ShiftModifier, cellCenter(0, 1));
    // The move passes no Shift, so the choice made at the press holds for the whole drag.
    QTest::mouseMove(view.get(), cellCenter(5, 1));
    QTest::mouseRelease(view.get(), Qt::LeftButton, Qt::ShiftModifier, cellCenter(5, 1));
    EXPECT_EQ(output, "");
    EXPECT_EQ(view->selectedText(), "second");
}

TEST_F(ViewTest, WheelAndShiftPageScrollBackAndTypingReturns) {
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + std::to_string(i) + "\r\n";
    view->write(lines);
    // Scrolling needs the history in place, so the output must be parsed first.
    settle();
    const QPoint at = cellCenter(5, 5);
    // An angle of 120 is one notch of the wheel and moves three lines.
    QWheelEvent up(at, view->mapToGlobal(at), {}, {0, 120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                   false);
    QApplication::sendEvent(view.get(), &up);
    EXPECT_EQ(view->scrollOffset(), 3);
    QTest::keyClick(view.get(), Qt::Key_PageUp, Qt::ShiftModifier);
    // A page is one row less than the screen, so one line stays in view for orientation.
    EXPECT_EQ(view->scrollOffset(), 3 + model->rows() - 1);
    EXPECT_EQ(output, "");

    // Output arriving while scrolled back keeps the same lines in view.
    const int before = view->scrollOffset();
    view->write("more\r\nmore\r\n");
    settle();
    // The offset counts lines up from the bottom, so two new lines below must raise it by two.
    EXPECT_EQ(view->scrollOffset(), before + 2);

    // Typing jumps back to the bottom, and the key itself still reaches the host.
    QTest::keyClick(view.get(), Qt::Key_Q);
    EXPECT_EQ(view->scrollOffset(), 0);
    EXPECT_EQ(output, "q");

    // In a full-screen program the wheel becomes cursor keys.
    output.clear();
    view->write("\x1b[?1049h");
    // The same notch that scrolled three lines before now sends Up three times.
    QApplication::sendEvent(view.get(), &up);
    EXPECT_EQ(esc(output), esc("\x1b[A\x1b[A\x1b[A"));
}

TEST_F(ViewTest, FindInScrollbackShowsTheNewestHitAndMovesBetweenHits) {
    std::string lines;
    // Two lines far apart hold the word, both far above the last screen, so each hit needs
    // scrolling.
    for (int i = 0; i < 300; ++i)
        lines += (i == 20 || i == 120 ? "needle here " : "hay ") + std::to_string(i) + "\r\n";
    view->write(lines);
    settle();
    QTest::keyClick(view.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    // The shortcut must move the focus into the find field, so the field is looked up as the
    // focused widget.
    auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_NE(field, nullptr);
    QTest::keyClicks(field, "NEEDLE");
    EXPECT_EQ(view->searchHitCount(), 2);
    // Hits are numbered from the oldest, so 1 is the newer of the two, and the search starts
    // there.
    EXPECT_EQ(view->currentSearchHit(), 1);
    EXPECT_GT(view->scrollOffset(), 0);
    const int atNewest = view->scrollOffset();
    // Return goes to the older hit, further up, so the offset grows; Shift+Return goes back to the
    // newer one.
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(view->currentSearchHit(), 0);
    EXPECT_GT(view->scrollOffset(), atNewest);
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(view->currentSearchHit(), 1);
    // Escape drops the hits and hands the focus back to the terminal.
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(view->searchHitCount(), 0);
    EXPECT_TRUE(view->hasFocus());
    EXPECT_EQ(output, ""); // nothing typed into the find field reached the host
}

TEST_F(ViewTest, FontZoomChangesTheCellsAndResets) {
    const int cols = model->cols();
    // Plus and Equal both zoom in, one step each: 14 becomes 16. The window keeps its size, so
    // larger cells leave fewer columns.
    QTest::keyClick(view.get(), Qt::Key_Plus, Qt::ControlModifier);
    QTest::keyClick(view.get(), Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_EQ(view->fontSize(), 16);
    EXPECT_LT(model->cols(), cols);
    QTest::keyClick(view.get(), Qt::Key_Minus, Qt::ControlModifier);
    EXPECT_EQ(view->fontSize(), 15);
    QTest::keyClick(view.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(view->fontSize(), 14);
    // The reset must restore the exact column count and not only the font size.
    EXPECT_EQ(model->cols(), cols);
    EXPECT_EQ(output, "");
}

TEST_F(ViewTest, ClipboardWritesFromTheHostAreDecodedAndReadsRefused) {
    // The clipboard holds text, so an answer to the query below would show up in the output.
    QApplication::clipboard()->setText("secret");
    view->write("\x1b]52;c;?\x07");
    EXPECT_EQ(output, "");
    view->write("\x1b]52;c;aMOpbGzDsw==\x07");
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("hélló"));
    // Data that does not decode must leave the clipboard as it was, neither emptied nor filled
    // with part of it.
    view->write("\x1b]52;c;not base64!\x07");
    EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8("hélló"));
}

TEST_F(ViewTest, RepaintsOnlyTheRowsThatChanged) {
    view->write("\x1b[5;1H"); // the cursor's row is repainted too: keep it on the same row
    // Paints still due from the set-up must be over before the recorder starts, or they would
    // count as repaints of other rows.
    settle();
    PaintRecorder rec;
    view->installEventFilter(&rec);
    view->write("changed");
    settle();
    // With no paint recorded, the loop below would check nothing and still pass.
    ASSERT_FALSE(rec.rects.empty());
    const int cellH = int(view->cellSize().height());
    for (const QRect& r : rec.rects) {
        EXPECT_LE(r.height(), cellH) << "a paint wider than the changed row";
        // Row 5 of the sequence is index 4, so with cells 20 high the paint must start at 4 + 80 =
        // 84.
        EXPECT_EQ(r.top(), 4 + 4 * cellH);
    }
    view->removeEventFilter(&rec);
}

TEST_F(ViewTest, AFloodIsParsedInSlicesWhileKeysStillGoOutAtOnce) {
    std::string flood;
    // Builds at least 24 MiB, enough to leave work waiting after the feeds.
    for (int i = 0; flood.size() < (24u << 20); ++i)
        flood += "2026-01-01 12:00:00 INFO flood line " + std::to_string(i) + " with some padding text\r\n";
    // Set up before the first feed so that the signal cannot be missed.
    QSignalSpy drained(view.get(), &TerminalView::drained);
    PaintRecorder rec;
    view->installEventFilter(&rec);
    QElapsedTimer clock;
    clock.start();
    for (size_t pos = 0; pos < flood.size(); pos += 4096)
        view->feed(std::string_view(flood).substr(pos, 4096));
    // feed() must leave part of the data queued, otherwise the key below would not be tested
    // against a backlog.
    EXPECT_GT(view->pendingBytes(), 0) << "everything was parsed in one go";
    // The key's byte must go out although older host output is still waiting to be parsed.
    QTest::keyClick(view.get(), Qt::Key_Z);
    EXPECT_EQ(output, "z");
    ASSERT_TRUE(drained.wait(60000));
    // The time covers the feeding and the parsing, and the limit on paints follows from it: 1600
    // ms would allow 100 + 3.
    const qint64 elapsedMs = clock.elapsed();
    EXPECT_EQ(view->pendingBytes(), 0);
    // The end of the flood must be on the screen, so the slices lost nothing visible there.
    EXPECT_NE(model->screenText().find("flood line"), std::string::npos);
    // Thousands of feeds and parse slices, yet at most one paint per frame (16 ms),
    // give or take the frame in progress.
    EXPECT_LE(qint64(rec.rects.size()), elapsedMs / 16 + 3);
    view->removeEventFilter(&rec);
}

} // namespace
