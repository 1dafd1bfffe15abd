#pragma once
// What the update installer needs from the operating system, behind one small
// interface so tests can run the whole installation without starting or ending any
// process: the temporary folder, the running program's id and path, starting a
// detached process, and ending the program.
//
// The system implementation is stateless and used on the UI thread.

#include <QString>
#include <QStringList>
#include <memory>

namespace velmor {

class UpdateInstallerIo {
public:
    virtual ~UpdateInstallerIo() = default;

    // The system's temporary folder.
    virtual QString tempPath() const = 0;
    // The running program's process id.
    virtual qint64 processId() const = 0;
    // The full path of the running program file, with native separators.
    virtual QString programPath() const = 0;
    // Starts `program` (found through the search path) with `arguments`, detached:
    // no shell in between, no standard input or output connected, not waited for.
    // Raises VelmorError with the reason when it cannot be started.
    virtual void startDetached(const QString& program, const QStringList& arguments) = 0;
    // Ends the program at once with `code`, without further clean-up. The system
    // implementation never returns.
    virtual void exitProgram(int code) = 0;
};

std::shared_ptr<UpdateInstallerIo> makeSystemUpdateInstallerIo();

} // namespace velmor
