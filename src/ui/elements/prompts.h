#pragma once
// Prompts: the modal questions screens ask the user, behind an interface so tests
// can answer them without a person. Every prompt is awaited without a nested event
// loop; the parent widget may close while a prompt is open.

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

class QDialog;

namespace velmor::ui {

// Opens a dialog (window-modal, no nested event loop) and resumes when it finishes,
// with its result code. A dialog destroyed before it finishes (its parent closed)
// counts as rejected, so the waiting coroutine always resumes.
QCoro::Task<int> awaitDialog(QDialog* dialog);

struct ConfirmRequest {
    QString title;        // "Delete host?"
    QString text;         // "Remove web from every synced device?"
    QString confirmLabel; // the filled button: "Delete", "Erase"
    QString cancelLabel = QStringLiteral("Cancel");
};

struct FileRequest {
    QString title;           // "Load private key"
    QString directory;       // where the picker starts; empty: the platform's choice
    QStringList nameFilters; // "Key files (id_* *.pem *.key)"; empty: all files
};

struct PasswordRequest {
    QString title;  // "Password for deploy"
    QString detail; // under the title, small grey monospace: "deploy@example.com:22"
    QString fieldLabel = QStringLiteral("Password");
    QString confirmLabel = QStringLiteral("Connect");
    QString cancelLabel = QStringLiteral("Cancel");
};

class Prompts {
public:
    virtual ~Prompts() = default;
    // True only when the user chose the confirm button; closing the dialog any
    // other way (Escape, the window's close button) is false.
    virtual QCoro::Task<bool> confirm(QWidget* parent, ConfirmRequest request) = 0;
    // One existing file to open, or nothing when the user cancels. Prompts that have
    // no file picker answer nothing.
    virtual QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent, FileRequest request);
    // A secret: the text exactly as typed (untrimmed, never empty), or nothing when the
    // user cancels or dismisses the dialog. Prompts that cannot ask answer nothing.
    virtual QCoro::Task<std::optional<QString>> askPassword(QWidget* parent, PasswordRequest request);
};

// Prompts shown as the application's own dialogs (files through the platform's picker).
class DialogPrompts : public Prompts {
public:
    QCoro::Task<bool> confirm(QWidget* parent, ConfirmRequest request) override;
    QCoro::Task<std::optional<QString>> chooseFile(QWidget* parent, FileRequest request) override;
    // A modal dialog: the title, the detail line, a password field (dots at first, an
    // eye button shows the text; Enter acts as the confirm button) and the two
    // buttons. Confirming with an empty field does nothing.
    QCoro::Task<std::optional<QString>> askPassword(QWidget* parent, PasswordRequest request) override;
};

} // namespace velmor::ui
