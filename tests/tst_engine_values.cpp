/*
 * Exercises the download engine's value types and rules with Qt Test's data-driven pattern: each
 * *_data slot declares columns and named rows, and its paired slot reads one row at a time with
 * QFETCH and checks it. The cases cover link checks and file-name cleaning on DownloadSpec, origin
 * comparison, queue readiness, category classification, batch link parsing, JSON round trips,
 * localized system error text, the transfer limiter's accounting on a simulated clock, and retry
 * classification. Refusals are expected as thrown DownloadError or FormatError, so each slot
 * catches them and checks the row's expectation inside the handler.
 */
#include "engine/values/download_spec.h"
#include "engine/values/errors.h"
#include "engine/values/json_codec.h"
#include "engine/values/rules.h"
#include "engine/http/transfer_limiter.h"
#include "support/limited_flow.h"

#include <QtTest>
#include <cerrno>
#include <filesystem>

using namespace tolvern;

// Each private slot becomes a test function; QTEST_GUILESS_MAIN runs them in declaration order and
// calls a slot's _data companion first to build its rows.
class TestEngineValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void validatedURL_data();
    void validatedURL();
    void safeFilename_data();
    void safeFilename();
    void safeFilenameLeavesRoomForSuffixes();
    void sameOrigin_data();
    void sameOrigin();
    void readyIDs();
    void classify_data();
    void classify();
    void batchParse_data();
    void batchParse();
    void batchLines_data();
    void batchLines();
    void specJson();
    void preferencesJson();
    void uuidText();
    void systemErrorsInChinese_data();
    void systemErrorsInChinese();
    void limiterAccountsDebt();
    void limiterWindows_data();
    void limiterWindows();
    void heldBytesWaitForABatch();
    void connectivityClassification();
};

void TestEngineValues::validatedURL_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("https") << "https://example.com/a.zip" << true;
    QTest::newRow("http with port and query") << "http://example.com:8080/a?b=c" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << true;
    QTest::newRow("ftp") << "ftp://example.com/a" << false;
    QTest::newRow("file") << "file:///etc/passwd" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("no host") << "https:///path" << false;
    QTest::newRow("relative") << "/a/b" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("space inside") << "https://exa mple.com/" << false;
}

void TestEngineValues::validatedURL()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    // Only the link varies here; the title is left empty and the kind is file, so acceptance rests
    // on the link alone.
    DownloadSpec spec{url, {}, QStringLiteral("file"), {}, {}, {}, {}};
    try {
        const QUrl u = spec.validatedURL();
        QVERIFY(accepted);
        QVERIFY(!u.host().isEmpty());
    } catch (const DownloadError& e) {
        QVERIFY2(!accepted, qPrintable(url));
        QVERIFY(e.description().contains(QStringLiteral("http")));
    }
}

void TestEngineValues::safeFilename_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("title wins") << "报告.pdf" << "https://h/x.bin" << "报告.pdf";
    // With no title the last path segment is used, percent-decoded, and the query is dropped.
    QTest::newRow("from link, decoded") << "" << "https://h/dir/a%20b.zip?x=1" << "a b.zip";
    QTest::newRow("slash in title") << "a/b.txt" << "https://h/" << "a_b.txt";
    QTest::newRow("dot-dot title") << ".." << "https://h/file.iso" << "file.iso";
    // The title "." is discarded and the link's path is empty, so the host h becomes the name.
    QTest::newRow("dot title falls to link") << "." << "https://h/" << "h";
    QTest::newRow("control chars") << QString::fromUtf8("a\x01\nb.txt") << "https://h/" << "a__b.txt";
    QTest::newRow("hidden name loses dots") << ".bashrc" << "https://h/" << "bashrc";
    QTest::newRow("link ending in slash") << "" << "https://h/dir/" << "dir";
    // When the text doesn't parse as a link with a path or host, the raw text itself is cleaned
    // and kept.
    QTest::newRow("nothing usable") << "" << "not a link" << "not a link";
    QTest::newRow("NUL") << QString(QChar(0)) + QStringLiteral("x") << "https://h/" << "_x";
    // Dots and white space interleaved at either end never leave a hidden name behind.
    QTest::newRow("dot space dot") << ". .bash_profile" << "https://h/" << "bash_profile";
    QTest::newRow("space dot space dot") << " . .profile. " << "https://h/" << "profile";
    QTest::newRow("em space and dots") << QStringLiteral(" ..\u2003.ssh") << "https://h/" << "ssh";
    // The tab is replaced by an underscore first, so the following dot is no longer leading and
    // survives.
    QTest::newRow("tab becomes an underscore") << QStringLiteral("\t.ssh") << "https://h/" << "_.ssh";
    QTest::newRow("ideographic space") << QStringLiteral(".\u3000.config") << "https://h/" << "config";
    QTest::newRow("no-break space") << QStringLiteral(". \u00A0 .x.txt") << "https://h/" << "x.txt";
    QTest::newRow("line breaks become underscores") << QStringLiteral(".\n.rc") << "https://h/" << "_.rc";
    QTest::newRow("only dots and spaces falls to link") << ". . ." << "https://h/a.bin" << "a.bin";
    // The same trimming of dots and spaces applies to a name taken from the link.
    QTest::newRow("hidden link name") << "" << "https://h/. .bashrc" << "bashrc";
    QTest::newRow("inner dots kept") << "a. .b" << "https://h/" << "a. .b";
    // Joiners between two characters are part of the name; anywhere else, and every other
    // format character, direction overrides included, become underscores.
    QTest::newRow("family emoji keeps its joiners")
        << QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467.png") << "https://h/"
        << QStringLiteral("\U0001F469\u200D\U0001F469\u200D\U0001F467.png");
    QTest::newRow("Persian word keeps its non-joiner") << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt")
                                                       << "https://h/"
                                                       << QStringLiteral("\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645.txt");
    QTest::newRow("Devanagari half form keeps its joiner") << QStringLiteral("\u0915\u094D\u200D\u0937") << "https://h/"
                                                           << QStringLiteral("\u0915\u094D\u200D\u0937");
    QTest::newRow("joiner at the start") << QStringLiteral("\u200Dabc") << "https://h/" << "_abc";
    QTest::newRow("joiner after leading spaces") << QStringLiteral("  \u200Dabc") << "https://h/" << "_abc";
    QTest::newRow("joiner at the end") << QStringLiteral("abc\u200D") << "https://h/" << "abc_";
    // The trailing dot is trimmed, which leaves the non-joiner last, so it no longer sits between
    // two characters and is replaced.
    QTest::newRow("non-joiner before a trailing dot") << QStringLiteral("abc\u200C.") << "https://h/" << "abc_";
    QTest::newRow("doubled joiner") << QStringLiteral("a\u200D\u200Db") << "https://h/" << "a__b";
    QTest::newRow("joiner and non-joiner together") << QStringLiteral("a\u200C\u200Db") << "https://h/" << "a__b";
    // An override that was itself replaced does not count as a neighbour that keeps the joiner.
    QTest::newRow("joiner beside a replaced character") << QStringLiteral("a\u202E\u200Db") << "https://h/" << "a__b";
    // A lone joiner still yields "_", a non-empty name, so the link's f.bin is never reached.
    QTest::newRow("joiner alone") << QStringLiteral("\u200D") << "https://h/f.bin" << "_";
    QTest::newRow("right-to-left override") << QStringLiteral("invoice\u202Efdp.exe") << "https://h/"
                                            << "invoice_fdp.exe";
    QTest::newRow("left-to-right override") << QStringLiteral("\u202Dname.txt") << "https://h/" << "_name.txt";
    QTest::newRow("isolates and marks") << QStringLiteral("a\u2066b\u2069c\u200Ed\u200Fe") << "https://h/"
                                        << "a_b_c_d_e";
    QTest::newRow("zero-width space and BOM") << QStringLiteral("a\u200Bb\uFEFFc") << "https://h/" << "a_b_c";
}

void TestEngineValues::safeFilename()
{
    QFETCH(QString, title);
    QFETCH(QString, url);
    QFETCH(QString, expected);
    DownloadSpec spec{url, title, QStringLiteral("file"), {}, {}, {}, {}};
    const QString name = spec.safeFilename();
    QCOMPARE(name, expected);
    // Whatever the row, a cleaned name must never begin with a dot.
    QVERIFY(!name.startsWith(QLatin1Char('.')));
}

void TestEngineValues::safeFilenameLeavesRoomForSuffixes()
{
    // 300 characters at 3 UTF-8 bytes each give 900 bytes, plus 7 for ".tar.gz", far over a
    // 255-byte limit, so the name must be cut.
    const QString longTitle = QString(300, QChar(0x4E2D)) + QStringLiteral(".tar.gz"); // 3 bytes each
    DownloadSpec spec{QStringLiteral("https://h/"), longTitle, QStringLiteral("file"), {}, {}, {}, {}};
    const QString name = spec.safeFilename();
    // The cut keeps at least the last extension.
    QVERIFY(name.endsWith(QStringLiteral(".gz")));
    // The result plus 13 more bytes must still fit within 255.
    QVERIFY(name.toUtf8().size() + 9 + 4 <= 255);
    // No replacement character means the cut fell between whole characters, not inside a
    // multi-byte sequence.
    QVERIFY(!name.contains(QChar::ReplacementCharacter));
}

void TestEngineValues::sameOrigin_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");
    // The host is compared without regard to case, and https's default port equals an explicit
    // :443.
    QTest::newRow("default port") << "https://h/a" << "https://H:443/b" << true;
    QTest::newRow("other scheme") << "http://h/a" << "https://h/a" << false;
    QTest::newRow("other port") << "http://h:8080/a" << "http://h/a" << false;
    QTest::newRow("other host") << "https://a.h/" << "https://b.h/" << false;
}

void TestEngineValues::sameOrigin()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);
    QCOMPARE(DownloadSpec::sameOrigin(QUrl(a), QUrl(b)), same);
}

void TestEngineValues::readyIDs()
{
    // With now at 1000: a is due at 2000 and not ready; b has no date; c is due exactly now; d is
    // past due, so b, c and d are ready, in input order.
    const Date now{1000};
    const QUuid a = QUuid::createUuid(), b = QUuid::createUuid(), c = QUuid::createUuid(), d = QUuid::createUuid();
    const QList<QueueCandidate> candidates{{a, Date{2000}}, {b, std::nullopt}, {c, Date{1000}}, {d, Date{10}}};
    DownloadPreferences prefs;
    prefs.maxConcurrentTasks = 3;
    // With no active tasks and a maximum of 3, all three ready IDs fit.
    QCOMPARE(DownloadQueuePolicy::readyIDs(candidates, 0, prefs, now), (QList<QUuid>{b, c, d}));
    // One active task leaves 3 - 1 = 2 slots, so only the first two ready IDs, b and c, are
    // returned.
    QCOMPARE(DownloadQueuePolicy::readyIDs(candidates, 1, prefs, now), (QList<QUuid>{b, c}));
    // More active tasks than the maximum yield an empty list, not a negative count.
    QCOMPARE(DownloadQueuePolicy::readyIDs(candidates, 5, prefs, now), QList<QUuid>{});
}

void TestEngineValues::classify_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("category");
    QTest::newRow("hls") << "hls" << "x.mp4" << "video";
    QTest::newRow("audio kind") << "audio" << "x.bin" << "audio";
    // The extension match ignores case.
    QTest::newRow("pdf") << "file" << "a.PDF" << "document";
    // Only the last extension, gz, decides the category.
    QTest::newRow("archive") << "file" << "a.tar.gz" << "archive";
    QTest::newRow("image") << "file" << "a.webp" << "image";
    QTest::newRow("mp3 file") << "file" << "a.mp3" << "audio";
    QTest::newRow("none") << "file" << "README" << "other";
    // A name that is only a dot and an extension counts as having no extension.
    QTest::newRow("leading dot only") << "file" << ".zip" << "other";
}

void TestEngineValues::classify()
{
    QFETCH(QString, kind);
    QFETCH(QString, name);
    QFETCH(QString, category);
    QCOMPARE(categoryRawValue(tolvern::classify(kind, name)), category);
}

void TestEngineValues::batchParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("error");
    // Lines are trimmed and blank ones skipped; the slot below also checks each url is already
    // trimmed.
    QTest::newRow("blank lines and spaces") << "\n  https://h/a \r\n\n\thttps://h/b\n" << 2 << "";
    QTest::newRow("repeats skipped") << "https://h/a\nhttps://h/a\nhttps://h/b" << 2 << "";
    // Blank lines still count toward numbering, so the ftp link on the third line is reported as 第
    // 3 行.
    QTest::newRow("bad line numbered") << "https://h/a\n\nftp://h/b" << 0 << "第 3 行";
    QTest::newRow("empty") << "  \n " << 0 << "没有找到";
    QString many;
    for (int i = 0; i < 200; ++i)
        many += QStringLiteral("https://h/%1\n").arg(i);
    // Exactly 200 distinct links are accepted, and one more is refused with a message naming 200.
    QTest::newRow("200 allowed") << many << 200 << "";
    QTest::newRow("201 refused") << many + QStringLiteral("https://h/x") << 0 << "200";
    // Duplicates are dropped before the limit is checked, so a repeated 201st line stays within
    // it.
    QTest::newRow("201 with a repeat allowed") << many + QStringLiteral("https://h/0") << 200 << "";
    // Every line break separates links; CR LF is one break, so line numbers stay right.
    for (const char16_t brk : {u'\n', u'\v', u'\f', u'\r', u'\u0085', u'\u2028', u'\u2029'}) {
        const QString sep = QString(QChar(brk));
        // Row names show the code point as four hex digits, e.g. U+2028.
        QTest::newRow(qPrintable(QStringLiteral("split on U+%1").arg(int(brk), 4, 16, QLatin1Char('0'))))
            << QStringLiteral("https://h/a") + sep + QStringLiteral("https://h/b") << 2 << "";
        QTest::newRow(qPrintable(QStringLiteral("numbered after U+%1").arg(int(brk), 4, 16, QLatin1Char('0'))))
            << QStringLiteral("https://h/a") + sep + QStringLiteral("x") << 0 << "第 2 行";
    }
    QTest::newRow("CR LF is one break") << "https://h/a\r\n\r\nftp://h/b" << 0 << "第 3 行";
    QTest::newRow("LF CR is two breaks") << "https://h/a\n\rftp://h/b" << 0 << "第 3 行";
}

void TestEngineValues::batchParse()
{
    QFETCH(QString, text);
    QFETCH(int, count);
    QFETCH(QString, error);
    try {
        const auto specs = BatchDownloadParser::parse(text);
        // Reaching this point on a row that expects an error fails the test.
        QVERIFY2(error.isEmpty(), "expected a refusal");
        QCOMPARE(int(specs.size()), count);
        for (const auto& s : specs) {
            // Every parsed spec gets the kind file.
            QCOMPARE(s.kind, QStringLiteral("file"));
            QCOMPARE(s.url, s.url.trimmed());
        }
    } catch (const DownloadError& e) {
        QVERIFY2(!error.isEmpty(), qPrintable(e.description()));
        QVERIFY2(e.description().contains(error), qPrintable(e.description()));
    }
}

void TestEngineValues::batchLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    // Empty input still yields one empty line, and a trailing break adds an empty last line.
    QTest::newRow("empty") << "" << QStringList{""};
    QTest::newRow("no break") << "a" << QStringList{"a"};
    QTest::newRow("trailing break") << "a\n" << QStringList{"a", ""};
    QTest::newRow("CR LF") << "a\r\nb" << QStringList{"a", "b"};
    // Only CR directly before LF merges, so CR CR LF gives a, an empty line, then b.
    QTest::newRow("CR CR LF") << "a\r\r\nb" << QStringList{"a", "", "b"};
    QTest::newRow("every break") << QStringLiteral("a\nb\u000Bc\u000Cd\re\u0085f\u2028g\u2029h")
                                 << QStringList{"a", "b", "c", "d", "e", "f", "g", "h"};
    QTest::newRow("tab is no break") << "a\tb" << QStringList{"a\tb"};
}

void TestEngineValues::batchLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(BatchDownloadParser::lines(text), lines);
}

void TestEngineValues::specJson()
{
    // The unknown extra key must be ignored, not refused.
    const QByteArray body = R"({"url":"https://h/a","title":"t","kind":"file","headers":{"Referer":"x"},
        "requestID":"0a1b2c3d-0000-4000-8000-00000000000f","extra":1})";
    const DownloadSpec spec = DownloadSpec::fromJson(json::parseObject(body));
    QCOMPARE(spec.requestID->toString(QUuid::WithoutBraces), QStringLiteral("0a1b2c3d-0000-4000-8000-00000000000f"));
    QCOMPARE(spec.headers->value(QStringLiteral("Referer")), QStringLiteral("x"));
    // A field absent from the JSON stays an empty optional.
    QVERIFY(!spec.sourceURL);
    // Serializing and parsing again must keep url and requestID unchanged.
    const DownloadSpec back = DownloadSpec::fromJson(spec.toJson());
    QCOMPARE(back.url, spec.url);
    QCOMPARE(back.requestID, spec.requestID);

    // Refused in turn: missing url, a non-string url, a non-string header value, and a requestID
    // wrapped in braces.
    const QList<QByteArray> bad{R"({"title":"t","kind":"file"})", R"({"url":1,"title":"t","kind":"file"})",
                                R"({"url":"u","title":"t","kind":"file","headers":{"a":1}})",
                                R"({"url":"u","title":"t","kind":"file","requestID":"{0a1b2c3d-0000-4000-8000-00000000000f}"})"};
    for (const QByteArray& b : bad)
        QVERIFY_THROWS_EXCEPTION(FormatError, DownloadSpec::fromJson(json::parseObject(b)));
}

void TestEngineValues::preferencesJson()
{
    DownloadPreferences p{8, 32, 104857600};
    // Preferences must compare equal after a JSON round trip.
    QCOMPARE(DownloadPreferences::fromJson(p.toJson()), p);
    QVERIFY_THROWS_EXCEPTION(FormatError,
                             DownloadPreferences::fromJson(json::parseObject(R"({"maxConcurrentTasks":3.5,"connectionsPerTask":4,"bytesPerSecondLimit":0})")));
}

void TestEngineValues::uuidText()
{
    const QUuid id = QUuid::createUuid();
    const QString text = json::uuidText(id);
    // The canonical text is 36 characters, in upper case, without braces.
    QCOMPARE(text.size(), 36);
    QCOMPARE(text, text.toUpper());
    // Parsing accepts lower case, so the case of the text doesn't matter on the way in.
    QCOMPARE(json::parseUuid(text.toLower()), std::optional<QUuid>(id));
    QVERIFY(!json::parseUuid(QLatin1Char('{') + text + QLatin1Char('}')));
    QVERIFY(!json::parseUuid(QStringLiteral("not-a-uuid")));
}

void TestEngineValues::systemErrorsInChinese_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << ENOENT << QStringLiteral("文件或文件夹不存在");
    QTest::newRow("not a folder") << ENOTDIR << QStringLiteral("路径中有一项不是文件夹");
    QTest::newRow("no permission") << EACCES << QStringLiteral("没有访问权限");
    QTest::newRow("not permitted") << EPERM << QStringLiteral("没有访问权限");
    QTest::newRow("disk full") << ENOSPC << QStringLiteral("磁盘空间不足");
    QTest::newRow("read-only") << EROFS << QStringLiteral("磁盘为只读");
    QTest::newRow("quota") << EDQUOT << QStringLiteral("超出磁盘配额");
    QTest::newRow("I/O error") << EIO << QStringLiteral("磁盘读写出错");
    QTest::newRow("file too large") << EFBIG << QStringLiteral("文件超过系统允许的大小");
}

void TestEngineValues::systemErrorsInChinese()
{
    QFETCH(int, code);
    QFETCH(QString, reason);
    QCOMPARE(systemErrorText(code), reason);
    const QString text = PosixError(code, QStringLiteral("移动文件"), QStringLiteral("/d/a.bin")).description();
    // The message joins the action, the reason and the code in parentheses, then the path, using
    // full-width punctuation.
    QCOMPARE(text, QStringLiteral("移动文件失败：%1（错误 %2）：/d/a.bin").arg(reason).arg(code));
    // No letters of the system's own (English) wording reach the message.
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    // After the path, the only part allowed Latin letters, is removed, no Latin letter may remain.
    QVERIFY2(!latin.match(text.section(QLatin1Char(':'), 0, 0).remove(QStringLiteral("/d/a.bin"))).hasMatch(), qPrintable(text));
    // Errors of the standard library's file system layer are worded the same way.
    const std::filesystem::filesystem_error fsError("remove", std::error_code(code, std::generic_category()));
    QVERIFY2(describe(fsError).contains(reason), qPrintable(describe(fsError)));
}

void TestEngineValues::limiterAccountsDebt()
{
    // Rate of 1 MiB per second.
    TransferLimiter limiter(1024 * 1024);
    // The bucket starts empty: 100 KB wait about a tenth of a second, the next megabyte
    // about a second more.
    QVERIFY(limiter.consume(100 * 1024) < std::chrono::milliseconds(150));
    // The first 100 KB already left the bucket in debt, so the megabyte waits on top of that debt
    // and lands between 0.9 and 1.3 s.
    const auto wait = limiter.consume(1024 * 1024);
    QVERIFY(wait > std::chrono::milliseconds(900));
    QVERIFY(wait < std::chrono::milliseconds(1300));
    // A rate of 0 turns limiting off: even 1 GiB waits nothing.
    limiter.update(0);
    QCOMPARE(limiter.consume(1 << 30).count(), 0);
    QVERIFY(limiter.unlimited());
}

void TestEngineValues::limiterWindows_data()
{
    QTest::addColumn<qint64>("rate");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("connections");
    QTest::newRow("1 KB/s, 8 connections") << qint64(1024) << 1 << 8;
    QTest::newRow("1 KB/s, 8 jobs x 32") << qint64(1024) << 8 << 32;
    QTest::newRow("100 KB/s, 8 jobs x 32") << qint64(100 * 1024) << 8 << 32;
    QTest::newRow("100 MB/s, 8 jobs x 32") << qint64(100 * 1024 * 1024) << 8 << 32;
}

void TestEngineValues::limiterWindows()
{
    // Connections that always have data, asking in 16 KB reads on a simulated clock in 10 ms
    // steps, each job's connections in turn: the flow keeps to the limit's windows and no job
    // waits over 2 s.
    QFETCH(qint64, rate);
    QFETCH(int, jobs);
    QFETCH(int, connections);
    using Clock = TransferLimiter::Clock;
    // The limiter reads time from now through setClock, so the loop advances time by hand and runs
    // without sleeping.
    Clock::time_point now = Clock::now();
    TransferLimiter limiter(rate);
    limiter.setClock([&now] { return now; });
    constexpr auto step = std::chrono::milliseconds(10);
    // The flow checker is given the same rate and step so it can judge each grant against the
    // limit.
    testsupport::LimitedFlow flow(rate, step);
    for (int job = 0; job < jobs; ++job)
        flow.begin(0, job);
    // 30 s divided by 10 ms gives 3000 simulated steps.
    for (qsizetype at = 0; at < std::chrono::seconds(30) / step; ++at) {
        now += step;
        for (int j = 0; j < jobs; ++j) {
            // Rotating the starting job each step keeps any one job from always asking first and
            // taking the bucket.
            const int job = int((j + at) % jobs);
            // Each connection asks for 16 KB, and the flow records how much the limiter actually
            // granted.
            for (int c = 0; c < connections; ++c)
                flow.pass(at, job, limiter.grant(16 * 1024));
        }
    }
    QVERIFY2(flow.fault().isEmpty(), qPrintable(flow.fault()));
}

void TestEngineValues::heldBytesWaitForABatch()
{
    // Connections holding bytes go on once the bucket holds a hundredth of a second's worth:
    // a few bytes refilled since the last grant are no reason to wake again at once.
    using Clock = TransferLimiter::Clock;
    Clock::time_point now = Clock::now();
    // At 50,000,000 bytes per second, 2 microseconds refill 50,000,000 × 0.000002 = 100 bytes.
    TransferLimiter limiter(50'000'000);
    limiter.setClock([&now] { return now; });
    now += std::chrono::microseconds(2);
    // The grant is capped at what the bucket holds, 100 bytes, not the megabyte asked for.
    QCOMPARE(limiter.grant(1 << 20), 100);
    // A hundredth of a second's worth is 500,000 bytes, which at this rate takes 10 ms to refill
    // from empty.
    QCOMPARE(LimitedIntake::askAgainIn(limiter), std::chrono::milliseconds(10));
    now += std::chrono::microseconds(1);
    // One more microsecond adds 50 bytes, trimming the wait only slightly, to about 9999
    // microseconds.
    QVERIFY(LimitedIntake::askAgainIn(limiter) > std::chrono::microseconds(9990));
    now += std::chrono::milliseconds(10);
    // After a further 10 ms the batch is available, so the wait drops to zero.
    QCOMPARE(LimitedIntake::askAgainIn(limiter).count(), 0);
    limiter.update(0);
    // Once the limit is off there is nothing to wait for.
    QCOMPARE(LimitedIntake::askAgainIn(limiter).count(), 0);
}

void TestEngineValues::connectivityClassification()
{
    // Only a transport error whose flag is set counts as a connectivity failure.
    QVERIFY(TransferRetryPolicy::isConnectivityFailure(TransportError(QStringLiteral("dns"), true)));
    QVERIFY(!TransferRetryPolicy::isConnectivityFailure(TransportError(QStringLiteral("tls"), false)));
    QVERIFY(!TransferRetryPolicy::isConnectivityFailure(CancelledError()));
    // HTTP status errors, cancellation, plain messages and an empty exception_ptr are all classed
    // otherwise.
    QVERIFY(!TransferRetryPolicy::isConnectivityFailure(HttpStatusError(503)));
    QVERIFY(!TransferRetryPolicy::isConnectivityFailure(DownloadError::message(QStringLiteral("x"))));
    QVERIFY(!TransferRetryPolicy::isConnectivityFailure(std::exception_ptr()));
}

// Runs the tests without a GUI application; the moc output included below supplies the slot
// metadata.
QTEST_GUILESS_MAIN(TestEngineValues)
#include "tst_engine_values.moc"
