#pragma once
// TerminalView: the widget that shows a TerminalModel and turns the user's keyboard,
// mouse and clipboard actions into terminal input.
//
// Ownership: the model belongs to the caller and must outlive the view. The view
// installs the model's onTitleChanged, onBell and onClipboardWrite callbacks (and
// re-emits them as signals); onOutput and onResize stay with the caller, who connects
// them to the host. Keys are encoded and handed to onOutput at once, inside the key
// event, never after a paint.
//
// Output from the host: feed() queues bytes; one scheduler shared by every view of the
// UI thread parses them in small pieces between the event loop's other work. Each turn
// gives the shown views (about 3 ms in all) first; hidden views (background tabs) get
// a credit of about 15% of wall time, in turn, so any number of them flooding leaves
// the keyboard and the shown view's frames their turn while still parsing everything
// they were sent. A view that is shown parses what it holds before its first paint
// (bounded by the caller's read window). A stretch of waiting output in which many lines
// are certain to be pushed out of the scroll-back by the lines after it is parsed in one
// piece, so the model skips building those lines (TerminalModel::discardableLength).
// A few KiB fed to a shown view are parsed at
// once, so an echoed key needs no turn of its own. pendingBytes() tells how much is
// waiting; parsed() follows every run of parsing and drained() the moment nothing is
// left, so a caller that reads from a socket can acknowledge what was parsed and stop
// reading while too much waits. write() parses at once and apart from the host's
// stream, for local writes such as clearing the screen (TerminalModel::writeLocal).
//
// Painting: changed rows are collected from the model's damage at most once per
// display frame (the screen's refresh interval, rounded up) and only those rows are
// repainted; runs of text are cached as prepared glyph layouts. A flood therefore
// costs at most one paint per frame, and a hidden view none.
//
// Keyboard: Ctrl+Shift+C / Ctrl+Insert copy the selection, Ctrl+Shift+V / Shift+Insert
// paste (bracketed when the host asked for it), Ctrl+Shift+F finds in the scroll-back,
// Shift+PageUp/PageDown scroll by a page, Ctrl+plus/minus/0 zoom the font. The view
// takes focus only when clicked or given it; input-method composition is off.
// Hyperlinks (OSC 8) show their address as a tooltip and open on Ctrl+click (web and
// mail links only).
//
// Files: this class's output, frames, appearance and geometry are in terminal_view.cpp,
// its painting in terminal_view_paint.cpp, its keyboard and mouse in
// terminal_view_input.cpp, its selection, clipboard and search in
// terminal_view_selection.cpp; the parse scheduler, the mapping of Qt's input and the
// drawing of box characters are in files of their own (parse_scheduler.h,
// input_mapping.h, box_drawing.h).
//
// Thread: the UI thread only.

#include "terminal/terminal_model.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QStaticText>
#include <QTimer>
#include <QWidget>
#include <array>
#include <string>
#include <vector>

class QScrollBar;

namespace velmor::ui {

class TerminalFindBar;
class ParseScheduler;

// Colours of the view (ARGB). The defaults are the program's theme.
struct TerminalColors {
    QColor cursor{0xFF8DBBFFu};
    QColor selection{QColor::fromRgba(0x552F5B93u)};
    QColor foreground{0xFFD9E4F2u};
    QColor background{0xFF0A111Au};
    std::array<QRgb, 16> ansi = {0xFF151E29u, 0xFFFF7A90u, 0xFF4FE3C1u, 0xFFF6C177u, 0xFF6EA8FFu, 0xFFC4A7FFu,
                                 0xFF79E6E6u, 0xFFD9E4F2u, 0xFF4A5B70u, 0xFFFF9AAFu, 0xFF7DF5D8u, 0xFFFFD9A0u,
                                 0xFF9CC4FFu, 0xFFDCC7FFu, 0xFFA5F2F2u, 0xFFFFFFFFu};
    QColor searchHitBackground{0xFF6EA8FFu};
    QColor currentSearchHitBackground{0xFF4FE3C1u};
    QColor searchHitForeground{0xFF0A111Au};
};

class TerminalView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDefaultFontSize = 14;

    explicit TerminalView(terminal::TerminalModel& model, QWidget* parent = nullptr);
    ~TerminalView() override;

    terminal::TerminalModel& model() { return _model; }

    // ---- Host output ----
    void feed(std::string_view bytes);
    void feed(const QByteArray& bytes) { feed(std::string_view(bytes.constData(), size_t(bytes.size()))); }
    qint64 pendingBytes() const { return qint64(_pending.size() - _pendingOffset); }
    void write(std::string_view bytes);

    // ---- Appearance ----
    void setColors(const TerminalColors& colors);
    const TerminalColors& colors() const { return _colors; }
    int fontSize() const { return _fontSize; }
    void setFontSize(int pixels); // 6..72; 14 by default
    QSizeF cellSize() const { return {_cellW, qreal(_cellH)}; }

    // ---- Scroll-back ----
    int scrollOffset() const { return _scrollOffset; } // lines above the live screen
    void scrollBy(int lines);                          // positive: back in time
    void scrollToBottom();

    // ---- Selection and search ----
    bool hasSelection() const { return _hasSelection; }
    QString selectedText() const;
    void setSelection(terminal::TextPoint from, terminal::TextPoint to);
    void clearSelection();
    void copySelection();
    void pasteClipboard();
    void pasteText(const QString& text);
    void showFindBar();
    // Finds `text` in the scroll-back and screen and shows the newest hit; returns the
    // number of hits.
    int findText(const QString& text);
    void findNext(bool older);
    int searchHitCount() const { return int(_hits.size()); }
    int currentSearchHit() const { return _currentHit; }

    QSize sizeHint() const override;

signals:
    void titleChanged(const QString& title);
    void bell();
    void parsed();  // some fed bytes were parsed (after each run of parsing)
    void drained(); // every fed byte has been parsed

protected:
    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    bool focusNextPrevChild(bool next) override;

private:
    friend class ParseScheduler;
    enum class SelectMode { Chars, Words, Lines };
    struct CellStyle;

    // Parses at least one piece and then until `budgetNs` have passed or nothing is
    // left; returns whether bytes are still waiting.
    bool parseFor(qint64 budgetNs);
    void requestFrame();
    void frame();
    void updateFontMetrics();
    void resizeModel();
    void syncScrollBar();
    QRect rowRect(int row) const;
    QPoint cellAt(const QPoint& pos, bool clampToArea = true) const;
    terminal::TextPoint pointAt(const QPoint& pos) const;
    int64_t topAbsolute() const; // absolute number of the top visible line
    bool handleShortcut(QKeyEvent* e);
    bool sendMouse(QMouseEvent* e, terminal::MouseAction action);
    void extendSelection(terminal::TextPoint to);
    void selectionBounds(terminal::TextPoint& start, terminal::TextPoint& end) const;
    void scrollToLine(int64_t absolute);
    std::string linkAt(const QPoint& pos);
    bool openLinkAt(const QPoint& pos);
    void paintRow(QPainter& p, int y, const terminal::Row& row, int64_t absolute);
    QColor resolve(terminal::Color c, bool foreground) const;
    const QStaticText& staticText(const QString& text, int fontVariant);
    const QFont& fontFor(int variant, bool ascii) const;

    terminal::TerminalModel& _model;
    TerminalColors _colors;
    std::array<QRgb, 256> _palette{};

    // Fonts: variant bit 0 bold, bit 1 italic; ASCII runs use the no-shaping fonts so
    // programming ligatures never merge cells.
    int _fontSize = kDefaultFontSize;
    std::array<QFont, 4> _fonts, _asciiFonts;
    qreal _cellW = 8;
    int _cellH = 20;
    int _baseline = 15;
    static constexpr int kPadding = 4;
    static constexpr int kScrollBarWidth = 10;

    // Output waiting to be parsed, and what was parsed at once in the scheduler's
    // current turn.
    std::string _pending;
    size_t _pendingOffset = 0;
    quint64 _immediateTurn = 0;
    size_t _immediateBytes = 0;
    quint64 _fedTotal = 0;       // bytes ever fed
    quint64 _discardProbeAt = 0; // _fedTotal at which to look for discardable lines again

    // Frame pacing.
    QTimer _frameTimer;
    QElapsedTimer _sinceFrame;
    QElapsedTimer _syncSince; // since the host began a synchronized update
    int _frameIntervalMs = 17; // 60 Hz, rounded up; the screen's own rate once shown
    std::vector<uint8_t> _damage;
    struct CursorState {
        int x = -1, y = -1;
        bool visible = false;
        int shape = 0;
        bool operator==(const CursorState&) const = default;
    };
    CursorState _lastCursor;

    // Viewport.
    int _scrollOffset = 0;
    int64_t _anchor = 0; // absolute top line while scrolled back
    QScrollBar* _scrollBar = nullptr;
    bool _syncingScrollBar = false;

    // Selection.
    bool _hasSelection = false;
    bool _selecting = false;
    SelectMode _selectMode = SelectMode::Chars;
    terminal::TextPoint _selAnchor, _selExtent;
    QElapsedTimer _lastDoubleClick;
    Qt::MouseButtons _reportedButtons;
    int _wheelRemainder = 0; // eighths of a degree not yet scrolled

    // Search.
    TerminalFindBar* _findBar = nullptr;
    std::vector<terminal::TextRange> _hits;
    int _currentHit = -1;
    QString _query;

    QHash<QPair<QString, int>, QStaticText> _glyphCache;
    terminal::Row _rowScratch;
};

} // namespace velmor::ui
