// The installer: file names, the apply script's exact text, the download with its
// progress and clean-up, the checksum and signature checks, and the hand-over through
// an injected process starter (nothing is ever executed here).
#include "common/errors.h"
#include "qt_printing.h"
#include "scripted_peer.h"
#include "support/await_task.h"
#include "support/peers.h"
#include "support/server_fixture.h"
#include "test_keys.h"
#include "updates/update_installer.h"
#include "updates/update_signature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace velmor;
using namespace velmor::test;

namespace {

// Records what the installer asks of the operating system instead of doing it.
class RecordingIo : public UpdateInstallerIo {
public:
    // `temp` stands in for the system's temporary folder, so the update folders land where the
    // fixture can list them.
    explicit RecordingIo(QString temp) : _temp(std::move(temp)) {}
    QString tempPath() const override { return _temp; }
    // A fixed number, so the hand-over test can rebuild the script's exact text from it.
    qint64 processId() const override { return 4242; }
    QString programPath() const override {
        return QStringLiteral("C:\\Program Files\\Velmor\\bin\\velmor.exe");
    }
    // Throws before recording anything, so a failed start leaves `started` empty. Program and
    // arguments go into one flat list, which lets a test compare the whole command at once.
    void startDetached(const QString& program, const QStringList& arguments) override {
        if (failStart)
            throw VelmorError("Could not start powershell.exe: not found");
        started.append(program);
        started.append(arguments);
    }
    // Returns to its caller, which a real exit would not do; installUpdate therefore runs on and
    // its result can be examined.
    void exitProgram(int code) override { exitCode = code; }

    QStringList started;
    // Empty until an exit is requested, which keeps "exited with 0" apart from "did not exit".
    std::optional<int> exitCode;
    bool failStart = false;

private:
    QString _temp;
};

// A file that cannot be opened reads as empty, so comparing it with a non-empty expectation fails
// without a separate check.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// toHex gives lower-case digits; the checksum test makes its upper-case variant from this.
QString hexSha256(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// A repeatable pattern instead of random data. The product alone would repeat every 256 bytes; the
// shifted index changes it every 512, so byte 0 is 0 and byte 512 is 1. `i * 131` has to fit an
// int, which holds up to roughly 16 million bytes; the largest size used here is 3 MiB.
QByteArray installerBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    return bytes;
}

TEST(InstallerFileName, KeepsOnlyAPlainLastSegment) {
    // `run`: the name for the apply script, which runs the file; `kept`: the name of a
    // verified installer only kept for the user.
    struct Case {
        // The segment is judged after percent-decoding: %2E%2E counts as "..", and %2F or %5C as a
        // separator, and each of these gives the fallback name. Query and fragment are not part of
        // it.
        const char* url;
        // Must end in .exe whatever the case: "SETUP.EXE" stays as it is, "setup" gains the
        // extension, and a .deb name becomes ".deb.exe".
        const char* run;
        // Cleaned in the same way but without a forced extension, so "setup" and the .deb name
        // keep their own endings. The fallback is velmor-setup.exe in both columns.
        const char* kept;
    } cases[] = {
        {"https://e.test/downloads/Velmor-Setup-1.4.0.exe", "Velmor-Setup-1.4.0.exe",
         "Velmor-Setup-1.4.0.exe"},
        {"https://e.test/d/Velmor%20Setup.exe?x=1#f", "Velmor_Setup.exe", "Velmor_Setup.exe"},
        {"https://e.test/d/O'Brien.exe", "O_Brien.exe", "O_Brien.exe"},
        {"https://e.test/d/SETUP.EXE", "SETUP.EXE", "SETUP.EXE"},
        {"https://e.test/d/setup", "setup.exe", "setup"},
        {"https://e.test/d/velmor_2.0.0_amd64.deb", "velmor_2.0.0_amd64.deb.exe", "velmor_2.0.0_amd64.deb"},
        {"https://e.test", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/downloads/", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/downloads/..", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/downloads/.", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/downloads/%2E%2E", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/..%2F..%2Fevil.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/a%2fb.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/..%5Cevil.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/x%5C", "velmor-setup.exe", "velmor-setup.exe"},
        // Names Windows gives to devices, whatever follows the first dot.
        {"https://e.test/d/NUL.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/com1.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/con.setup.exe", "velmor-setup.exe", "velmor-setup.exe"},
        {"https://e.test/d/CONSOLE.exe", "CONSOLE.exe", "CONSOLE.exe"},
    };
    for (const Case& c : cases) {
        const QUrl url(QString::fromUtf8(c.url));
        EXPECT_EQ(installerFileName(url, InstallHandOver::ApplyScript), QString::fromUtf8(c.run)) << c.url;
        EXPECT_EQ(installerFileName(url, InstallHandOver::KeepVerifiedInstaller), QString::fromUtf8(c.kept))
            << c.url;
    }
}

// Names a hostile server could publish: each would end the script's quoted path or
// run a command if it reached the script unchanged. What is left is always a plain
// ".exe" name of safe characters.
TEST(InstallerFileName, HostileNamesBecomePlain) {
    // 304 characters in, 80 out: the stem is cut to 76 and the extension survives.
    const QString longName = QString(300, QLatin1Char('a')) + ".exe";
    struct Case {
        const char* what;
        QString segment; // the decoded last segment
        // One underscore stands for each replaced character and runs are not merged, so "\r\n"
        // gives two. A character outside the BMP is two UTF-16 units but still gives one.
        QString name;
    } cases[] = {
        {"UTF-8 bytes that read as a closing quote in the ANSI code page",
         QStringLiteral("Ò;Start-Process calc;#.exe"), "__Start-Process_calc__.exe"},
        {"typographic single quotes", QStringLiteral("\u2018x\u2019;calc;\u201A\u201B.exe"),
         "_x__calc___.exe"},
        {"apostrophe", QStringLiteral("a';calc;'.exe"), "a__calc__.exe"},
        {"semicolon and ampersand", QStringLiteral("x;calc&y.exe"), "x_calc_y.exe"},
        {"subexpression", QStringLiteral("$(calc).exe"), "__calc_.exe"},
        {"variable", QStringLiteral("$env:TEMP.exe"), "_env_TEMP.exe"},
        {"backtick", QStringLiteral("`calc`.exe"), "_calc_.exe"},
        {"double quotes", QStringLiteral("\"x\u201Cy\u201D.exe"), "_x_y_.exe"},
        {"non-ASCII letters", QStringLiteral("José-Setup.exe"), "Jos_-Setup.exe"},
        {"a character outside the BMP", QStringLiteral("\U0001F600.exe"), "_.exe"},
        {"control characters", QStringLiteral("a\r\nb\tc.exe"), "a__b_c.exe"},
        {"a hidden extension", QStringLiteral("setup.exe\u202Egpj"), "setup.exe_gpj.exe"},
        {"very long", longName, QString(76, QLatin1Char('a')) + ".exe"},
    };
    for (const Case& c : cases) {
        QUrl url(QStringLiteral("https://e.test/d/"));
        // DecodedMode takes the text literally. Parsed as part of a URL string, the '#' in the
        // first case would start a fragment and cut the name short.
        url.setPath(QStringLiteral("/d/") + c.segment, QUrl::DecodedMode);
        const QString name = installerFileName(url, InstallHandOver::ApplyScript);
        EXPECT_EQ(name, c.name) << c.what;
        // A second check that does not depend on the expected names in the table: an allowed stem
        // of 1 to 76 characters followed by a lower-case ".exe".
        static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,76}\\.exe$"));
        EXPECT_TRUE(plain.match(name).hasMatch()) << c.what << ": " << name;
    }
}

namespace {

// How Windows PowerShell 5.1 reads a script file: UTF-8 after a byte-order mark,
// otherwise Windows-1252 (the ANSI code page of Western European systems).
QString readAsWindowsPowerShell(const QByteArray& bytes) {
    // The three bytes of the mark are not part of the text and are dropped before decoding.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.mid(3));
    // 0x80..0x9F are the code page's own; every other byte is the Latin-1 character.
    static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    QString text;
    for (const char byte : bytes) {
        // char may be signed, in which case 0x92 would be negative and miss the range test below.
        const auto b = static_cast<unsigned char>(byte);
        // The table starts at 0x80, so byte 0x92 reads entry 18, which is U+2019, a closing quote.
        // Entries such as 0x0081 map a byte to the control character of the same value.
        text += b >= 0x80 && b <= 0x9F ? QChar(high[b - 0x80]) : QChar(b);
    }
    return text;
}

// The range U+2018 to U+201B holds the four typographic single quotes. Double quotes are left out
// because they are ordinary text inside a single-quoted string.
bool isPowerShellQuote(QChar c) {
    return c == QLatin1Char('\'') || (c.unicode() >= 0x2018 && c.unicode() <= 0x201B);
}

// One line as PowerShell's tokenizer splits it around single-quoted strings: any of
// the five single-quote characters opens and closes a string, and two of them in a
// row inside one stand for the second. `code` is the line with each string replaced
// by '@'; a string still open at the end of the line is marked "<open>".
struct Tokens {
    QStringList literals;
    QString code;
};

// The line `-a 'it''s' -b` gives the code `-a @ -b` and the one literal `it's`. Text that escaped
// from its string would turn up in `code`, so comparing both parts shows where each string really
// ended.
Tokens tokenize(const QString& line) {
    Tokens out;
    qsizetype i = 0;
    while (i < line.size()) {
        if (!isPowerShellQuote(line[i])) {
            out.code += line[i++];
            continue;
        }
        QString literal;
        bool closed = false;
        // Starts one past the opening quote. On a proper close `i` ends up just after the closing
        // quote, where the outer loop carries on.
        for (++i; i < line.size(); ++i) {
            if (isPowerShellQuote(line[i])) {
                // The length is tested before the next character is read, so a quote at the very
                // end of the line closes the string. For a pair, the second quote is the one kept,
                // even when the two differ.
                if (i + 1 < line.size() && isPowerShellQuote(line[i + 1])) {
                    literal += line[++i];
                    continue;
                }
                closed = true;
                ++i;
                break;
            }
            literal += line[i];
        }
        // The mark makes an unterminated string differ from the expected path, so it cannot pass
        // as a closed one.
        out.literals << (closed ? literal : literal + "<open>");
        out.code += QLatin1Char('@');
    }
    return out;
}

} // namespace

TEST(ApplyScript, SixLinesByteForByte) {
    // Each quote character is doubled with itself, not with an apostrophe. Two apostrophes
    // therefore become six: four for the content and two around it.
    struct Quoted {
        QString text;
        QString literal;
    } quoted[] = {
        {"C:\\a b\\x.exe", "'C:\\a b\\x.exe'"},
        {"it's", "'it''s'"},
        {"''", "''''''"},
        {QStringLiteral("a\u2018b\u2019c\u201Ad\u201Be"),
         QStringLiteral("'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'")},
        {QStringLiteral("\u201C\"$(x)`"), QStringLiteral("'\u201C\"$(x)`'")}, // not quotes inside '...'
    };
    for (const Quoted& q : quoted)
        EXPECT_EQ(_ps(q.text), q.literal) << q.text;

    const QByteArray script = applyScriptText(
        1234,
        QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\Velmor Setup.exe"),
        QStringLiteral("C:\\Program Files\\Velmor\\bin\\velmor.exe"),
        QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\apply-update.ps1"));
    // Five CRLF pairs separate the six lines and none follows the last. The order matters: the
    // script waits for the program to end before the installer runs, since Windows does not let a
    // running executable be overwritten. -Wait holds the restart back until the installer is done,
    // and the script removes itself last.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "$ErrorActionPreference = 'SilentlyContinue'\r\n"
        "Wait-Process -Id 1234 -Timeout 120\r\n"
        "Start-Sleep -Seconds 3\r\n"
        "Start-Process -FilePath 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\Velmor "
        "Setup.exe' "
        "-ArgumentList '/S' -Wait\r\n"
        "Start-Process -FilePath 'C:\\Program Files\\Velmor\\bin\\velmor.exe'\r\n"
        "Remove-Item -LiteralPath "
        "'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\velmor-update-ab12\\apply-update.ps1' "
        "-Force";
    EXPECT_EQ(script, expected);

    // The letter ë is U+00EB, which is C3 AB in UTF-8; a single EB byte would mean the script had
    // been written in Latin-1.
    const QByteArray unicode =
        applyScriptText(1, QStringLiteral("C:\\Zoë\\s.exe"), QStringLiteral("p"), QStringLiteral("s"));
    EXPECT_TRUE(unicode.contains("C:\\Zo\xc3\xab\\s.exe")) << "UTF-8";
    EXPECT_TRUE(unicode.startsWith("\xEF\xBB\xBF")) << "byte-order mark";
}

// Paths with non-ASCII letters (a user profile "José"), UTF-8 bytes that Windows-1252
// reads as a closing quote ("Ò" is C3 92, and 92 is U+2019), and typographic quotes:
// read back as Windows PowerShell 5.1 reads the file, every quoted string ends where
// it should and stands for exactly the intended path.
TEST(ApplyScript, PowerShellReadsEveryPathBackExactly) {
    struct Case {
        const char* what;
        QString installer, program, script;
    } cases[] = {
        {"non-ASCII profile",
         QStringLiteral("C:\\Users\\José\\AppData\\Local\\Temp\\velmor-update-x\\setup.exe"),
         QStringLiteral("C:\\Program Files\\Velmor\\velmor.exe"),
         QStringLiteral("C:\\Users\\José\\AppData\\Local\\Temp\\velmor-update-x\\apply-update.ps1")},
        {"bytes read as a quote", QStringLiteral("C:\\Temp\\Ò;Start-Process calc;#\\setup.exe"),
         QStringLiteral("C:\\Program Files\\Velmor\\velmor.exe"),
         QStringLiteral("C:\\Temp\\Ò;Start-Process calc;#\\apply-update.ps1")},
        {"typographic quotes", QStringLiteral("C:\\Temp\\x\u2019;Start-Process calc;\u2018\\setup.exe"),
         QStringLiteral("C:\\Apps\\\u201A\u201B\\velmor.exe"),
         QStringLiteral("C:\\Temp\\x\u2019;Start-Process calc;\u2018\\apply-update.ps1")},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = applyScriptText(77, c.installer, c.program, c.script);
        const QStringList lines = readAsWindowsPowerShell(bytes).split(QStringLiteral("\r\n"));
        // An assertion rather than an expectation, because the loop below indexes six lines.
        ASSERT_EQ(lines.size(), 6) << c.what;
        // One list per script line, in order. The second and third lines hold no strings, and the
        // fourth holds two: the installer's path and its argument.
        const QStringList literals[] = {{"SilentlyContinue"}, {},          {},
                                        {c.installer, "/S"},  {c.program}, {c.script}};
        // What must remain once the strings are taken out. It is the same for all cases, so a path
        // that leaked into the command part would show up here.
        const QString code[] = {
            "$ErrorActionPreference = @", "Wait-Process -Id 77 -Timeout 120",
            "Start-Sleep -Seconds 3",     "Start-Process -FilePath @ -ArgumentList @ -Wait",
            "Start-Process -FilePath @",  "Remove-Item -LiteralPath @ -Force"};
        for (int i = 0; i < 6; ++i) {
            const Tokens tokens = tokenize(lines[i]);
            EXPECT_EQ(tokens.literals, literals[i]) << c.what << ", line " << i + 1;
            EXPECT_EQ(tokens.code, code[i]) << c.what << ", line " << i + 1;
        }

        // The same bytes without the mark are read in the ANSI code page, which
        // garbles the paths; the mark is what keeps them intact.
        const QString ansi = readAsWindowsPowerShell(bytes.mid(3));
        // In "José" the é is C3 A9, which the code page reads as two characters, so the installer
        // path on the fourth line no longer matches. value(3) yields an empty string if that line
        // were absent, where operator[] would be out of range.
        EXPECT_NE(tokenize(ansi.split(QStringLiteral("\r\n")).value(3)).literals, literals[3]) << c.what;
    }
}

// A release served by a real velmor-server, installed into a private temporary folder.
class InstallTest : public ::testing::Test {
protected:
    // The installer is written and closed before the server starts, so all 3 MiB are on disk by
    // the time it is requested.
    void SetUp() override {
        bytes = installerBytes(3 << 20);
        QFile file(QDir(releases.path()).filePath("Velmor-Setup-1.4.0.exe"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        server.setReleasesDir(releases.path());
        // Only recorded here; each test hands it to VELMOR_REQUIRE_PEER before it uses the server.
        started = server.start();
        io = std::make_shared<RecordingIo>(temp.path());
    }

    // Correct in every field, so a test that changes one field knows that this field caused the
    // failure. The URL comes from the running server, so this is called after SetUp.
    UpdateInfo release() const {
        UpdateInfo info;
        info.version = "1.4.0";
        info.url = QUrl(server.baseUrl() + "/downloads/Velmor-Setup-1.4.0.exe");
        info.sha256 = hexSha256(bytes);
        info.signature = keys.signBase64(bytes);
        return info;
    }

    // Every options object shares the fixture's `io`, which is how a test can see afterwards what
    // the installer asked for.
    InstallOptions options(InstallHandOver handOver = InstallHandOver::KeepVerifiedInstaller) const {
        InstallOptions o;
        o.publicKey = keys.publicKey();
        o.handOver = handOver;
        o.io = io;
        return o;
    }

    // The update folders the installer created, each with its files.
    QStringList leftovers() const {
        // Lists files, not folders, so an empty update folder counts as nothing left. left(14)
        // keeps "velmor-update-" and drops the varying rest of the folder name, which gives
        // entries like "velmor-update-/setup.exe".
        QStringList found;
        const QDir dir(temp.path());
        for (const QString& folder : dir.entryList({"velmor-update-*"}, QDir::Dirs))
            for (const QString& file : QDir(dir.filePath(folder)).entryList(QDir::Files))
                found << folder.left(14) + "/" + file;
        return found;
    }

    // Uses ApplyScript unless told otherwise, so a release that wrongly got through would show up
    // in the recorded start and exit. It expects the temporary folder to hold no installer from
    // before, so within a test it comes ahead of any installation that succeeds.
    void expectFailure(const UpdateInfo& info, const char* message, std::optional<InstallOptions> o = {}) {
        try {
            awaitTask(installUpdate(info, {}, o ? *o : options(InstallHandOver::ApplyScript)));
            ADD_FAILURE() << "installed although: " << message;
        } catch (const VelmorError& e) {
            EXPECT_STREQ(e.what(), message);
        }
        EXPECT_EQ(leftovers(), QStringList()) << "the rejected file is deleted: " << message;
        EXPECT_TRUE(io->started.isEmpty()) << "nothing is run";
        EXPECT_FALSE(io->exitCode);
    }

    QTemporaryDir releases;
    QTemporaryDir temp;
    // Declared after `releases`, so it is destroyed first and the served folder outlasts the
    // server.
    ServerFixture server;
    bool started = false;
    QByteArray bytes;
    TestKeyPair keys;
    std::shared_ptr<RecordingIo> io;
};

TEST_F(InstallTest, DownloadsWithProgressAndKeepsTheVerifiedFile) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    QList<double> progress;
    const InstallResult result = awaitTask(installUpdate(
        release(), [&](double f) { progress.append(f); }, options()));
    EXPECT_FALSE(result.handedOver);
    EXPECT_TRUE(QFileInfo(result.folder).fileName().startsWith("velmor-update-"));
    // The parent of the update folder has to be the path reported by RecordingIo. Both sides are
    // made absolute so that only the location counts.
    EXPECT_EQ(QFileInfo(result.folder).absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
    EXPECT_EQ(result.installerPath, result.folder + QDir::separator() + "Velmor-Setup-1.4.0.exe");
    EXPECT_TRUE(readAll(result.installerPath) == bytes);
    EXPECT_FALSE(QFile::exists(result.folder + QDir::separator() + "apply-update.ps1")) << "no script off Windows";
    EXPECT_TRUE(io->started.isEmpty());

    ASSERT_FALSE(progress.isEmpty());
    // The final report is exactly 1.0 and the values before it never go back, though equal
    // neighbours are allowed.
    EXPECT_DOUBLE_EQ(progress.last(), 1.0);
    for (qsizetype i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1]);

    // Each attempt gets a folder of its own.
    const InstallResult again = awaitTask(installUpdate(release(), {}, options()));
    EXPECT_NE(again.folder, result.folder);
}

TEST_F(InstallTest, ChecksumIsCaseInsensitiveAndRequired) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo wrong = release();
    // A well-formed digest of other data, so the comparison itself has to reject it and not a
    // format check.
    wrong.sha256 = hexSha256("something else");
    expectFailure(wrong, "The downloaded installer failed its checksum.");
    UpdateInfo none = release();
    none.sha256.reset();
    expectFailure(none, "The downloaded installer failed its checksum.");
    // An empty checksum is refused just like an absent one; neither means that the check is
    // skipped.
    none.sha256 = "";
    expectFailure(none, "The downloaded installer failed its checksum.");

    UpdateInfo upper = release();
    // Surrounding blanks and upper-case digits are tolerated. This case runs last because its kept
    // file would count as a leftover in expectFailure.
    upper.sha256 = "  " + upper.sha256->toUpper() + "\n";
    const InstallResult result = awaitTask(installUpdate(upper, {}, options()));
    EXPECT_TRUE(readAll(result.installerPath) == bytes);
}

TEST_F(InstallTest, SignatureMustBeThePublishers) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo unsigned_ = release();
    // The checksum still matches in all of these cases, so the signature alone decides. An absent
    // signature has a message of its own, separate from one that does not verify.
    unsigned_.signature.reset();
    expectFailure(unsigned_, kSignatureMissing);

    UpdateInfo otherKey = release();
    otherKey.signature = TestKeyPair().signBase64(bytes);
    expectFailure(otherKey, kSignatureFailed);

    UpdateInfo otherFile = release();
    // Signed with the right key but over one byte less than the file, so the signature has to
    // cover the content to its last byte.
    otherFile.signature = keys.signBase64(bytes.left(bytes.size() - 1));
    expectFailure(otherFile, kSignatureFailed);

    UpdateInfo garbage = release();
    // Text that cannot be decoded counts as a failed signature, not as a missing one.
    garbage.signature = "not base64!";
    expectFailure(garbage, kSignatureFailed);

    // A build without a publisher key verifies nothing.
    InstallOptions keyless = options(InstallHandOver::ApplyScript);
    // The release itself is valid here, so the refusal can only come from the empty key.
    keyless.publicKey = QByteArray();
    expectFailure(release(), kNoPublisherKey, keyless);
}

TEST_F(InstallTest, HandsOverThroughTheApplyScriptAndExits) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    const InstallResult result =
        awaitTask(installUpdate(release(), {}, options(InstallHandOver::ApplyScript)));
    EXPECT_TRUE(result.handedOver);
    const QString script = result.folder + QDir::separator() + "apply-update.ps1";
    // -File comes last because PowerShell takes everything after it as the script and the script's
    // own arguments.
    EXPECT_EQ(io->started, (QStringList{"powershell.exe", "-NoProfile", "-WindowStyle", "Hidden",
                                        "-ExecutionPolicy", "Bypass", "-File", script}));
    EXPECT_EQ(io->exitCode, 0);
    // Rebuilt from the fixed process id and program path of RecordingIo, which ties the written
    // file to the text checked byte for byte above.
    EXPECT_EQ(readAll(script), applyScriptText(4242, result.installerPath, io->programPath(), script));

    // PowerShell that cannot start: the failure is reported and the program stays.
    io->started.clear();
    // Cleared because the first hand-over left a 0 here, which would hide whether the second one
    // asks for an exit.
    io->exitCode.reset();
    io->failStart = true;
    try {
        awaitTask(installUpdate(release(), {}, options(InstallHandOver::ApplyScript)));
        ADD_FAILURE() << "a failed start was reported as success";
    } catch (const VelmorError& e) {
        EXPECT_STREQ(e.what(), "Could not start powershell.exe: not found");
    }
    // The exit is requested only after the start has succeeded; the other way round, a failed
    // start would close the program with no update under way.
    EXPECT_FALSE(io->exitCode);
}

TEST_F(InstallTest, FailedDownloadsLeaveNoPartialFile) {
    VELMOR_REQUIRE_PEER(started, server.unavailableReason());
    UpdateInfo missing = release();
    // No such file is in the releases folder, so the server answers 404 and the status has to
    // reach the caller in the exception.
    missing.url = QUrl(server.baseUrl() + "/downloads/Velmor-Setup-9.9.9.exe");
    try {
        awaitTask(installUpdate(missing, {}, options()));
        ADD_FAILURE() << "a 404 download succeeded";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
        EXPECT_STREQ(e.what(), "Download failed: the server answered with status 404.");
    }
    EXPECT_EQ(leftovers(), QStringList());

    // A body cut off half-way, a stalled one, and one whose size is not announced.
    ScriptedPeer peer;
    // One mebibyte, sent under an announced length of two, so the client can tell that the body is
    // incomplete.
    const std::string half(1 << 20, 'x');
    peer.server().Get("/cut/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        // The provider is asked again with offset 1048576 after the first write; returning false
        // then ends the connection before the promised length is reached.
        res.set_content_provider(half.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= half.size())
                                         return false; // the connection drops
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
    peer.server().Get("/stall/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(half.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= half.size()) {
                                         // Longer than the 500 ms receive timeout set below, so
                                         // the client gives up during the silence and not because
                                         // the connection closed.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                                         return false;
                                     }
                                     sink.write(half.data(), half.size());
                                     return true;
                                 });
    });
    const std::string body = bytes.toStdString();
    peer.server().Get("/chunked/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        // Chunked transfer announces no length. The 3 MiB body goes out in twelve writes of 256
        // KiB, and the thirteenth call ends it with done().
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                if (offset < body.size())
                    sink.write(body.data() + offset, std::min<size_t>(256 * 1024, body.size() - offset));
                else
                    sink.done();
                return true;
            });
    });
    // "compress" is not decoded by the client, so the bytes arrive as sent, but the
    // announced length is not the installer's size.
    peer.server().Get("/compress/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "compress");
        res.set_content(body, "application/octet-stream");
    });
    peer.start();

    // Both broken transfers come before the successful ones below, whose kept files would
    // otherwise appear among the leftovers.
    for (const char* path : {"/cut/setup.exe", "/stall/setup.exe"}) {
        UpdateInfo info = release();
        info.url = QUrl(peer.url(path));
        InstallOptions o = options();
        // Cuts the wait short for the stalled peer; the dropped connection fails without needing
        // it.
        o.receiveTimeoutMs = 500;
        QList<double> progress;
        EXPECT_THROW(awaitTask(installUpdate(
                         info, [&](double f) { progress.append(f); }, o)),
                     ApiException)
            << path;
        EXPECT_EQ(leftovers(), QStringList()) << path;
        EXPECT_FALSE(progress.isEmpty()) << path << ": the first half was reported";
    }

    for (const char* path : {"/chunked/setup.exe", "/compress/setup.exe"}) {
        UpdateInfo info = release();
        // Only the address changes. The peer sends the same bytes, so the checksum and signature
        // from release() still hold and the file is kept.
        info.url = QUrl(peer.url(path));
        QList<double> progress;
        const InstallResult result = awaitTask(installUpdate(
            info, [&](double f) { progress.append(f); }, options()));
        EXPECT_TRUE(progress.isEmpty()) << path << ": no size, no progress";
        EXPECT_TRUE(readAll(result.installerPath) == bytes) << path;
        EXPECT_EQ(QFileInfo(result.installerPath).fileName(), "setup.exe");
    }
}

TEST(UpdateSignature, VerifiesWholeFiles) {
    QTemporaryDir dir;
    TestKeyPair keys;
    const QString path = dir.filePath("f.bin");
    // Covers an empty file, a single byte and a larger file. The same path is reused, so Truncate
    // removes the previous content first.
    for (const QByteArray& content : {QByteArray(), QByteArray("x"), installerBytes(100000)}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_TRUE(verifyEd25519File(path, keys.sign(content), keys.publicKey())) << content.size();
        // Each refusal changes one thing: the signed content, the key, or the length of the
        // signature. Ed25519 signatures are 64 bytes, so 63 must be turned down.
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content + "!"), keys.publicKey()));
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content), TestKeyPair().publicKey()));
        EXPECT_FALSE(verifyEd25519File(path, keys.sign(content).left(63), keys.publicKey()));
    }
    // The signature is valid for empty content, so a missing file that was treated as an empty one
    // would verify. It has to come back as false.
    EXPECT_FALSE(verifyEd25519File(dir.filePath("missing"), keys.sign(""), keys.publicKey()));
}

} // namespace
