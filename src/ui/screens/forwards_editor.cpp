#include "ui/screens/forwards_editor.h"

#include "ui/elements/card.h"
#include "ui/elements/drop_down.h"
#include "ui/elements/elided_label.h"
#include "ui/elements/icon_button.h"
#include "ui/elements/icons.h"
#include "ui/elements/text_field.h"
#include "ui/theme/theme.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmor::ui {

namespace {

std::optional<int> portOf(const QString& text, int lowest) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok, 10);
    if (!ok || port < lowest || port > 65535)
        return std::nullopt;
    return port;
}

const char* const kKindTexts[] = {"Local: a port here reaches a host from the server",
                                  "Remote: a port on the server reaches a host from here",
                                  "Dynamic: a SOCKS proxy here, through the server"};

} // namespace

class ForwardsEditor::Card final : public QWidget {
public:
    explicit Card(ForwardsEditor* owner) : QWidget(owner) {
        auto* frame = new QVBoxLayout(this);
        frame->setContentsMargins(0, 0, 0, 0);
        auto* card = new ui::Card(this);
        card->setPadding(14, 12, 10, 12);
        frame->addWidget(card);
        auto* body = new QWidget(card);
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);

        auto* top = new QHBoxLayout;
        top->setSpacing(8);
        kind = new DropDown(body);
        kind->setObjectName(QStringLiteral("forwardKind"));
        kind->setAccessibleName(QStringLiteral("Forward kind"));
        kind->setEntries({QString::fromLatin1(kKindTexts[0]), QString::fromLatin1(kKindTexts[1]),
                          QString::fromLatin1(kKindTexts[2])},
                         {QStringLiteral("local"), QStringLiteral("remote"), QStringLiteral("dynamic")});
        top->addWidget(kind, 1);
        remove = new IconButton(icons::deleteOutline, QStringLiteral("Remove forward"), body, 20, colors::muted);
        remove->setObjectName(QStringLiteral("removeForwardButton"));
        top->addWidget(remove, 0, Qt::AlignVCenter);
        column->addLayout(top);

        auto* listenRow = new QHBoxLayout;
        listenRow->setSpacing(12);
        bindAddress = new TextField(QStringLiteral("Listen address"), body);
        bindAddress->setObjectName(QStringLiteral("bindAddressField"));
        bindAddress->setMaxLength(255);
        bindPort = new TextField(QStringLiteral("Listen port"), body);
        bindPort->setObjectName(QStringLiteral("bindPortField"));
        bindPort->input()->setInputMethodHints(Qt::ImhDigitsOnly);
        listenRow->addWidget(bindAddress, 2, Qt::AlignTop);
        listenRow->addWidget(bindPort, 1, Qt::AlignTop);
        column->addLayout(listenRow);

        target = new QWidget(body);
        auto* targetRow = new QHBoxLayout(target);
        targetRow->setContentsMargins(0, 0, 0, 0);
        targetRow->setSpacing(12);
        targetHost = new TextField(QStringLiteral("Destination host"), target);
        targetHost->setObjectName(QStringLiteral("targetHostField"));
        targetHost->setMaxLength(255);
        targetPort = new TextField(QStringLiteral("Destination port"), target);
        targetPort->setObjectName(QStringLiteral("targetPortField"));
        targetPort->input()->setInputMethodHints(Qt::ImhDigitsOnly);
        targetRow->addWidget(targetHost, 2, Qt::AlignTop);
        targetRow->addWidget(targetPort, 1, Qt::AlignTop);
        column->addWidget(target);
        card->addRow(body);

        bindPort->setValidator([this](const QString& text) -> std::optional<QString> {
            if (!portOf(text, currentKind() == ForwardKind::Remote ? 0 : 1))
                return QStringLiteral("Invalid");
            return std::nullopt;
        });
        targetHost->setValidator([this](const QString& text) -> std::optional<QString> {
            if (currentKind() == ForwardKind::Dynamic)
                return std::nullopt;
            if (text.trimmed().isEmpty())
                return QStringLiteral("Destination host is required");
            if (text.trimmed().contains(QLatin1Char(' ')))
                return QStringLiteral("Host cannot contain spaces");
            return std::nullopt;
        });
        targetPort->setValidator([this](const QString& text) -> std::optional<QString> {
            if (currentKind() != ForwardKind::Dynamic && !portOf(text, 1))
                return QStringLiteral("Invalid");
            return std::nullopt;
        });
        bindAddress->setValidator([](const QString& text) -> std::optional<QString> {
            if (text.trimmed().contains(QLatin1Char(' ')))
                return QStringLiteral("Address cannot contain spaces");
            return std::nullopt;
        });
        connect(kind, &QComboBox::currentIndexChanged, this, [this] { showKind(); });
        showKind();
    }

    ForwardKind currentKind() const {
        return parseForwardKind(kind->currentValue()).value_or(ForwardKind::Local);
    }

    void showKind() {
        const ForwardKind k = currentKind();
        target->setVisible(k != ForwardKind::Dynamic);
        bindAddress->setHint(k == ForwardKind::Remote ? QStringLiteral("localhost (on the server)")
                                                      : QStringLiteral("127.0.0.1"));
        bindPort->setHint(k == ForwardKind::Dynamic ? QStringLiteral("1080") : QString());
    }

    void set(const PortForward& f) {
        original = f;
        kind->selectValue(toString(f.kind));
        bindAddress->setText(f.bindAddress);
        bindPort->setText(f.bindPort > 0 || f.kind == ForwardKind::Remote ? QString::number(f.bindPort) : QString());
        targetHost->setText(f.targetHost);
        targetPort->setText(f.targetPort > 0 ? QString::number(f.targetPort) : QString());
        showKind();
    }

    PortForward value() const {
        PortForward f = original;
        f.kind = currentKind();
        f.bindAddress = bindAddress->text().trimmed();
        f.bindPort = portOf(bindPort->text(), 0).value_or(0);
        if (f.kind == ForwardKind::Dynamic) {
            f.targetHost.clear();
            f.targetPort = 0;
        } else {
            f.targetHost = targetHost->text().trimmed();
            f.targetPort = portOf(targetPort->text(), 1).value_or(0);
        }
        return f;
    }

    PortForward original;
    DropDown* kind;
    IconButton* remove;
    TextField* bindAddress;
    TextField* bindPort;
    QWidget* target;
    TextField* targetHost;
    TextField* targetPort;
};

ForwardsEditor::ForwardsEditor(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("forwardsEditor"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* note = new ElidedLabel(
        QStringLiteral("Forwards start when the session connects and stop when it ends. Local and SOCKS ports "
                       "listen on 127.0.0.1 unless you name another address."),
        0, this);
    note->setFont(uiFont(13));
    note->setColor(colors::muted);
    column->addWidget(note);
    _list = new QVBoxLayout;
    _list->setSpacing(10);
    column->addLayout(_list);
    _add = new QPushButton(makeIcon(icons::add, colors::primary), QStringLiteral("Add forward"), this);
    _add->setObjectName(QStringLiteral("addForwardButton"));
    makeTextButton(_add);
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(_add);
    addRow->addStretch();
    column->addLayout(addRow);
    connect(_add, &QPushButton::clicked, this, [this] {
        addForward();
        _cards.last()->bindPort->setFocus(Qt::OtherFocusReason);
    });
}

void ForwardsEditor::setForwards(const QList<PortForward>& forwards) {
    while (!_cards.isEmpty())
        removeForward(int(_cards.size()) - 1);
    for (const PortForward& f : forwards) {
        addForward();
        _cards.last()->set(f);
    }
}

void ForwardsEditor::addForward() {
    auto* card = new Card(this);
    _cards.append(card);
    _list->addWidget(card);
    connect(card->remove, &QToolButton::clicked, this, [this, card] { removeForward(int(_cards.indexOf(card))); });
}

void ForwardsEditor::removeForward(int index) {
    if (index < 0 || index >= _cards.size())
        return;
    Card* card = _cards.takeAt(index);
    card->hide();
    card->deleteLater();
}

std::optional<QList<PortForward>> ForwardsEditor::forwards() {
    QList<PortForward> out;
    bool ok = true;
    for (Card* card : std::as_const(_cards)) {
        // Every field is checked so all messages show at once.
        const bool passed = TextField::validateAll({card->bindAddress, card->bindPort, card->targetHost, card->targetPort});
        ok = ok && passed;
        out.append(card->value());
    }
    if (!ok)
        return std::nullopt;
    return out;
}

} // namespace velmor::ui
