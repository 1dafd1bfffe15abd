#pragma once
// The host-key fingerprints remembered on first use, per host and port, kept in a file
// (in the app folder by default) so that a changed key is caught across restarts.
//
// File format, one entry a line, UTF-8, LF:
//   [<percent-encoded lower-case host>]:<port> <key type> SHA256:<base64 digest>
// The host is written without the brackets of an IPv6 literal and with ":" left as it
// is ("[::1]:2222"). Lines that do not parse are kept as they are and otherwise
// ignored. Writes replace the file atomically; the file is private to the user (see
// platform::openPrivate), also after a replace.
//
// A missing file counts as empty. A file that is there but cannot be read fails every
// operation with StateError and is never written over.
//
// Thread-safe: sessions check keys from their worker threads. Several objects on the
// same path within one process serialise through a process-wide lock.

#include <QString>
#include <optional>

namespace velmor {

class KnownHosts {
public:
    explicit KnownHosts(QString filePath);

    // The app folder's "known_hosts" file.
    static QString defaultPath();
    QString filePath() const { return _filePath; }

    struct Entry {
        QString keyType;
        QString fingerprint;
    };

    enum class Verdict {
        Remembered, // nothing was known: the key is now remembered
        Matches,    // the same fingerprint was remembered
        Mismatch,   // another fingerprint is remembered; nothing is changed
    };

    // Compares the offered key with the remembered one and remembers a first key. A
    // file that cannot be read, or a failure to write the new entry, is raised as
    // StateError (the caller must not go on as if the key had been checked or
    // remembered).
    Verdict check(const QString& host, int port, const QString& keyType, const QString& fingerprint,
                  Entry* remembered = nullptr);

    std::optional<Entry> lookup(const QString& host, int port) const;
    // Replaces (or adds) the entry of host:port; raises StateError when the file
    // cannot be written.
    void remember(const QString& host, int port, const QString& keyType, const QString& fingerprint);
    // Drops the entry of host:port (after the user accepted a new key elsewhere).
    void forget(const QString& host, int port);

private:
    QString _filePath;
};

} // namespace velmor
