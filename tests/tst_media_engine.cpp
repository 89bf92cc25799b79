#include "engine/download_engine.h"
#include "engine/errors.h"
#include "engine/media_dash.h"
#include "engine/media_hls.h"
#include "engine/media_http.h"
#include "engine/media_merge.h"
#include "engine/media_plan.h"
#include "engine/media_staging.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tolvern;
using namespace tolvern::media;

namespace {

const QUrl kBase(QStringLiteral("https://cdn.example/v/1/index.m3u8?token=abc"));

// One line per item: "init " for sections, the URL, "@offset+length", " disc", " key K iv HEX".
QString summary(const QList<MediaItem>& items)
{
    QStringList lines;
    for (const MediaItem& i : items) {
        QString line = (i.init ? QStringLiteral("init ") : QString()) + i.uri.toString(QUrl::FullyEncoded);
        if (i.range)
            line += QStringLiteral("@%1+%2").arg(i.range->offset).arg(i.range->length);
        if (!i.init)
            line += QStringLiteral(" %1s").arg(i.duration);
        if (i.discontinuity)
            line += QStringLiteral(" disc");
        if (i.key >= 0)
            line += QStringLiteral(" key%1 iv%2").arg(i.key).arg(QString::fromLatin1(i.iv.toHex()));
        lines.append(line);
    }
    return lines.join(QLatin1Char('\n'));
}

QString errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& e) {
        return e.description();
    }
    return QStringLiteral("<no error>");
}

QByteArray mediaPlaylist(const QByteArray& body, bool endList = true)
{
    return "#EXTM3U\n#EXT-X-TARGETDURATION:2\n" + body + (endList ? "#EXT-X-ENDLIST\n" : "");
}

} // namespace

class TestMediaEngine : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hlsMediaPlaylist_data();
    void hlsMediaPlaylist();
    void hlsMasterVariants();
    void hlsHostileMaster();
    void dashManifest_data();
    void dashManifest();
    void inlineManifestVariants_data();
    void inlineManifestVariants();
    void requestHeaders_data();
    void requestHeaders();
    void checkpointRoundTrip();
    void placeResultNeverReplaces();
};

void TestMediaEngine::hlsMediaPlaylist_data()
{
    QTest::addColumn<QByteArray>("playlist");
    QTest::addColumn<QString>("expected"); // the summary, or "error: <part of the message>"

    QTest::newRow("relative links") << mediaPlaylist("#EXTINF:2.5,\nseg1.ts\n#EXTINF:2,\n../x/seg2.ts?s=2\n"
                                             "#EXTINF:2,\n/abs/seg3.ts\n#EXTINF:2,\nhttp://other.example/seg4.ts\n")
                                    << QStringLiteral("https://cdn.example/v/1/seg1.ts 2.5s\n"
                                                      "https://cdn.example/v/x/seg2.ts?s=2 2s\n"
                                                      "https://cdn.example/abs/seg3.ts 2s\n"
                                                      "http://other.example/seg4.ts 2s");
    QTest::newRow("byte ranges") << mediaPlaylist("#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nall.ts\n"
                                          "#EXTINF:1,\n#EXT-X-BYTERANGE:50\nall.ts\n"
                                          "#EXTINF:1,\n#EXT-X-BYTERANGE:7@1000\nall.ts\n")
                                 << QStringLiteral("https://cdn.example/v/1/all.ts@0+100 1s\n"
                                                   "https://cdn.example/v/1/all.ts@100+50 1s\n"
                                                   "https://cdn.example/v/1/all.ts@1000+7 1s");
    QTest::newRow("byte range without start")
        << mediaPlaylist("#EXTINF:1,\n#EXT-X-BYTERANGE:50\nall.ts\n") << QStringLiteral("error: 缺少起点");
    QTest::newRow("map and discontinuity")
        << mediaPlaylist("#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n#EXTINF:2,\na.m4s\n"
                 "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:2,\nb.m4s\n#EXTINF:2,\nc.m4s\n")
        << QStringLiteral("init https://cdn.example/v/1/init.mp4@0+720\nhttps://cdn.example/v/1/a.m4s 2s\n"
                          "init https://cdn.example/v/1/init2.mp4\nhttps://cdn.example/v/1/b.m4s 2s disc\n"
                          "https://cdn.example/v/1/c.m4s 2s");
    QTest::newRow("aes iv from sequence and tag")
        << mediaPlaylist("#EXT-X-MEDIA-SEQUENCE:258\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\na.ts\n#EXTINF:1,\nb.ts\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=0xABC\n#EXTINF:1,\nc.ts\n"
                 "#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n#EXTINF:1,\nd.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:1,\ne.ts\n")
        << QStringLiteral("https://cdn.example/v/1/a.ts 1s key0 iv00000000000000000000000000000102\n"
                          "https://cdn.example/v/1/b.ts 1s key0 iv00000000000000000000000000000103\n"
                          "https://cdn.example/v/1/c.ts 1s key1 iv00000000000000000000000000000abc\n"
                          "https://cdn.example/v/1/d.ts 1s key0 iv00000000000000000000000000000105\n"
                          "https://cdn.example/v/1/e.ts 1s");
    QTest::newRow("sample-aes refused")
        << mediaPlaylist("#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://x\"\n#EXTINF:1,\na.ts\n")
        << QStringLiteral("error: 只支持 AES-128");
    QTest::newRow("file link refused") << mediaPlaylist("#EXTINF:1,\nfile:///etc/passwd\n")
                                       << QStringLiteral("error: 只支持 http 或 https");
    QTest::newRow("data key refused")
        << mediaPlaylist("#EXT-X-KEY:METHOD=AES-128,URI=\"data:text/plain;base64,AAAA\"\n#EXTINF:1,\na.ts\n")
        << QStringLiteral("error: 只支持 http 或 https");
    QTest::newRow("scheme-relative stays https") << mediaPlaylist("#EXTINF:1,\n//evil.example/a.ts\n")
                                                 << QStringLiteral("https://evil.example/a.ts 1s");
    QByteArray many;
    for (int i = 0; i <= kMaxSegments; ++i)
        many += "#EXTINF:1,\ns" + QByteArray::number(i) + ".ts\n";
    QTest::newRow("too many segments") << mediaPlaylist(many) << QStringLiteral("error: 分段超过 10000 个");
    QTest::newRow("not a playlist") << QByteArray("<html>hello</html>") << QStringLiteral("error: 缺少 #EXTM3U");
    QTest::newRow("link without duration") << mediaPlaylist("a.ts\n") << QStringLiteral("error: 缺少 #EXTINF");
    QTest::newRow("bad duration") << mediaPlaylist("#EXTINF:nan,\na.ts\n") << QStringLiteral("error: 分段时长无效");
    QTest::newRow("crlf and bom") << QByteArray("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:3,\r\na.ts\r\n#EXT-X-ENDLIST\r\n")
                                  << QStringLiteral("https://cdn.example/v/1/a.ts 3s");
}

void TestMediaEngine::hlsMediaPlaylist()
{
    QFETCH(QByteArray, playlist);
    QFETCH(QString, expected);
    QString actual;
    try {
        const HlsPlaylist p = parseHls(playlist, kBase);
        QVERIFY(p.media);
        QVERIFY(!p.master);
        actual = summary(p.media->items);
    } catch (const DownloadError& e) {
        actual = QStringLiteral("error: ") + e.description();
    }
    if (expected.startsWith(QLatin1String("error: ")))
        QVERIFY2(actual.startsWith(QLatin1String("error: ")) && actual.contains(expected.mid(7)), qPrintable(actual));
    else
        QCOMPARE(actual, expected);
}

void TestMediaEngine::hlsMasterVariants()
{
    const QByteArray master = "#EXTM3U\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"English\",LANGUAGE=\"en\",URI=\"en.m3u8\"\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"Deutsch\",DEFAULT=YES,URI=\"de.m3u8\"\n"
                              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\",NAME=\"subs\",URI=\"s.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
                              "AUDIO=\"a\"\nlow/index.m3u8\n"
                              "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframes.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080,FRAME-RATE=60,"
                              "CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"a\"\nhigh/index.m3u8\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.5\"\naudio-only.m3u8\n";
    const HlsPlaylist p = parseHls(master, kBase);
    QVERIFY(p.master);
    const QList<MediaVariant> v = hlsVariants(*p.master);
    QStringList labels;
    for (const MediaVariant& x : v)
        labels.append(x.label + QLatin1Char('|') + x.audioName.value_or(QStringLiteral("-")) + QLatin1Char('|')
                      + x.url.toString());
    QCOMPARE(labels, (QStringList{
                         QStringLiteral("1920×1080 60fps|Deutsch|https://cdn.example/v/1/high/index.m3u8#audio=Deutsch"),
                         QStringLiteral("1920×1080 60fps|English|https://cdn.example/v/1/high/index.m3u8#audio=English"),
                         QStringLiteral("640×360|Deutsch|https://cdn.example/v/1/low/index.m3u8#audio=Deutsch"),
                         QStringLiteral("640×360|English|https://cdn.example/v/1/low/index.m3u8#audio=English"),
                         QStringLiteral("仅音频|-|https://cdn.example/v/1/audio-only.m3u8"),
                     }));
    QCOMPARE(v[0].bandwidth, std::optional<qint64>(5000000));
    QCOMPARE(v[0].codecs, std::optional<QString>(QStringLiteral("avc1.640028,mp4a.40.2")));

    // A chosen URL leads back to its stream and rendition; no URL means the first choice.
    const HlsChoice english = chooseHlsVariant(*p.master, v[3].url);
    QCOMPARE(english.stream.resolution, QStringLiteral("640x360"));
    QCOMPARE(english.audio->uri->toString(), QStringLiteral("https://cdn.example/v/1/en.m3u8"));
    QCOMPARE(chooseHlsVariant(*p.master, std::nullopt).variant.url, v[0].url);
    QVERIFY(errorOf([&] { chooseHlsVariant(*p.master, QUrl(QStringLiteral("https://cdn.example/gone.m3u8"))); })
                .contains(QStringLiteral("已不在播放列表中")));
}

void TestMediaEngine::hlsHostileMaster()
{
    // Markup and control characters in remote text stay plain text; links stay http(s).
    const QByteArray master = "#EXTM3U\n"
                              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"<b>Bold</b>\x07\xE2\x80\xAE" "evil\",URI=\"a.m3u8\"\n"
                              "#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"<img src=x>\",AUDIO=\"a\"\nv.m3u8\n";
    const QList<MediaVariant> v = hlsVariants(*parseHls(master, kBase).master);
    QCOMPARE(v.size(), 1);
    QCOMPARE(*v[0].audioName, QStringLiteral("<b>Bold</b> evil"));
    QCOMPARE(*v[0].codecs, QStringLiteral("<img src=x>"));

    QVERIFY(errorOf([] {
                parseHls("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n", kBase);
            }).contains(QStringLiteral("只支持 http 或 https")));
    QByteArray many = "#EXTM3U\n";
    for (int i = 0; i <= kMaxVariants; ++i)
        many += "#EXT-X-STREAM-INF:BANDWIDTH=" + QByteArray::number(i + 1) + "\nv" + QByteArray::number(i) + ".m3u8\n";
    QVERIFY(errorOf([&] { parseHls(many, kBase); }).contains(QStringLiteral("清晰度选项超过 200 个")));
}

void TestMediaEngine::dashManifest_data()
{
    QTest::addColumn<QByteArray>("mpd");
    QTest::addColumn<QString>("expected"); // items of the chosen video, or "error: ..."

    const QByteArray head = "<?xml version=\"1.0\"?><MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
                            "mediaPresentationDuration=\"PT5S\">";
    QTest::newRow("number template with duration")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"1000\" duration=\"2000\" "
                  "startNumber=\"7\" initialization=\"$RepresentationID$/init.mp4\" "
                  "media=\"$RepresentationID$/$Number%03d$.m4s?b=$Bandwidth$\"/>"
                  "<Representation id=\"v1\" bandwidth=\"900\" width=\"640\" height=\"360\"/>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://cdn.example/v/1/v1/init.mp4\n"
                          "https://cdn.example/v/1/v1/007.m4s?b=900 2s\n"
                          "https://cdn.example/v/1/v1/008.m4s?b=900 2s\n"
                          "https://cdn.example/v/1/v1/009.m4s?b=900 2s");
    QTest::newRow("time template with timeline")
        << head + "<Period><BaseURL>media/</BaseURL><AdaptationSet mimeType=\"video/mp4\">"
                  "<Representation id=\"hd\" bandwidth=\"5\"><SegmentTemplate timescale=\"10\" "
                  "media=\"t$Time$.m4s\" initialization=\"i.mp4\"><SegmentTimeline><S t=\"5\" d=\"20\" r=\"1\"/>"
                  "<S d=\"10\" r=\"-1\"/></SegmentTimeline></SegmentTemplate></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://cdn.example/v/1/media/i.mp4\n"
                          "https://cdn.example/v/1/media/t5.m4s 2s\n"
                          "https://cdn.example/v/1/media/t25.m4s 2s\n"
                          "https://cdn.example/v/1/media/t45.m4s 1s");
    QTest::newRow("segment list with ranges")
        << head + "<Period><AdaptationSet contentType=\"video\"><Representation id=\"r\" bandwidth=\"1\">"
                  "<BaseURL>https://media.example/file.mp4</BaseURL><SegmentList timescale=\"2\" duration=\"5\">"
                  "<Initialization range=\"0-99\"/><SegmentURL mediaRange=\"100-199\"/>"
                  "<SegmentURL media=\"other.mp4\" mediaRange=\"0-9\"/></SegmentList></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("init https://media.example/file.mp4@0+100\n"
                          "https://media.example/file.mp4@100+100 2.5s\n"
                          "https://media.example/other.mp4@0+10 2.5s");
    QTest::newRow("segment base")
        << head + "<Period><AdaptationSet contentType=\"video\"><Representation id=\"r\" bandwidth=\"1\">"
                  "<BaseURL>whole.mp4</BaseURL><SegmentBase indexRange=\"800-900\"/></Representation>"
                  "</AdaptationSet></Period></MPD>"
        << QStringLiteral("https://cdn.example/v/1/whole.mp4 5s");
    QTest::newRow("dynamic refused")
        << QByteArray("<MPD type=\"dynamic\"><Period/></MPD>") << QStringLiteral("error: 直播流");
    QTest::newRow("file base refused")
        << head + "<BaseURL>file:///tmp/</BaseURL><Period><AdaptationSet contentType=\"video\">"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 只支持 http 或 https");
    QTest::newRow("too many segments")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate timescale=\"10000\" duration=\"1\" "
                  "media=\"$Number$.m4s\"/><Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    QTest::newRow("huge repeat")
        << head + "<Period><AdaptationSet contentType=\"video\"><SegmentTemplate media=\"$Number$.m4s\">"
                  "<SegmentTimeline><S d=\"1\" r=\"9000000000000\"/></SegmentTimeline></SegmentTemplate>"
                  "<Representation id=\"r\"/></AdaptationSet></Period></MPD>"
        << QStringLiteral("error: 分段超过 10000 个");
    QTest::newRow("doctype refused")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE MPD [<!ENTITY a \"aaaa\">]><MPD/>")
        << QStringLiteral("error: 文档类型定义");
    QTest::newRow("not xml") << QByteArray("#EXTM3U\n") << QStringLiteral("error: XML");
}

void TestMediaEngine::dashManifest()
{
    QFETCH(QByteArray, mpd);
    QFETCH(QString, expected);
    QString actual;
    try {
        const DashManifest m = parseDash(mpd, kBase);
        const DashChoice choice = chooseDash(m, std::nullopt, kBase);
        QVERIFY(choice.video);
        actual = summary(dashItems(m, *choice.video));
    } catch (const DownloadError& e) {
        actual = QStringLiteral("error: ") + e.description();
    }
    if (expected.startsWith(QLatin1String("error: ")))
        QVERIFY2(actual.startsWith(QLatin1String("error: ")) && actual.contains(expected.mid(7)), qPrintable(actual));
    else
        QCOMPARE(actual, expected);
}

void TestMediaEngine::inlineManifestVariants_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("manifest");
    QTest::addColumn<QStringList>("expected"); // label|url, or "error: ..."

    QFile master(QFINDTESTDATA("fixtures/media/master/master.m3u8"));
    QVERIFY(master.open(QIODevice::ReadOnly));
    QTest::newRow("fixture master") << QStringLiteral("hls") << QString::fromUtf8(master.readAll())
                                    << QStringList{QStringLiteral("320×180|https://origin.example/m/high.m3u8#audio=audio_2"),
                                                   QStringLiteral("160×90|https://origin.example/m/low.m3u8#audio=audio_2")};
    QTest::newRow("media playlist") << QStringLiteral("hls")
                                    << QStringLiteral("#EXTM3U\n#EXTINF:1,\na.ts\n#EXT-X-ENDLIST\n") << QStringList{};
    QTest::newRow("live playlist")
        << QStringLiteral("hls") << QStringLiteral("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\na.ts\n")
        << QStringList{QStringLiteral("error: 这是直播流")};
    QTest::newRow("dash two videos")
        << QStringLiteral("dash")
        << QStringLiteral("<MPD mediaPresentationDuration=\"PT2S\"><Period><AdaptationSet contentType=\"video\">"
                          "<SegmentTemplate media=\"$RepresentationID$-$Number$.m4s\" duration=\"1\"/>"
                          "<Representation id=\"sd\" bandwidth=\"100000\" width=\"320\" height=\"180\"/>"
                          "<Representation id=\"hd\" bandwidth=\"900000\" width=\"1280\" height=\"720\"/>"
                          "</AdaptationSet></Period></MPD>")
        << QStringList{QStringLiteral("1280×720|https://origin.example/m/master.m3u8#representation=hd"),
                       QStringLiteral("320×180|https://origin.example/m/master.m3u8#representation=sd")};
    QTest::newRow("oversized inline") << QStringLiteral("hls")
                                      << QString(int(kMaxManifestBytes + 1), QLatin1Char('#'))
                                      << QStringList{QStringLiteral("error: 16 MiB")};
}

void TestMediaEngine::inlineManifestVariants()
{
    QFETCH(QString, kind);
    QFETCH(QString, manifest);
    QFETCH(QStringList, expected);
    DownloadSpec spec;
    // Nothing listens here: an inline manifest is never fetched.
    spec.url = QStringLiteral("https://origin.example/m/master.m3u8");
    spec.kind = kind;
    spec.inlineManifest = manifest;
    TransferLimiter limiter;
    QStringList actual;
    try {
        for (const MediaVariant& v : MediaDownloader().variants(spec, limiter))
            actual.append(v.label + QLatin1Char('|') + v.url.toString());
    } catch (const Error& e) {
        actual = QStringList{QStringLiteral("error: ") + e.description()};
    }
    if (!expected.isEmpty() && expected.first().startsWith(QLatin1String("error: ")))
        QVERIFY2(actual.size() == 1 && actual.first().contains(expected.first().mid(7)), qPrintable(actual.join(';')));
    else
        QCOMPARE(actual, expected);
}

void TestMediaEngine::requestHeaders_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected"); // the line sent, "" = dropped, "error" = refused

    QTest::newRow("plain") << QStringLiteral("Referer") << QStringLiteral("https://a.example/") << QStringLiteral("Referer: https://a.example/");
    QTest::newRow("empty value") << QStringLiteral("X-Empty") << QString() << QStringLiteral("X-Empty;");
    QTest::newRow("host dropped") << QStringLiteral("Host") << QStringLiteral("evil") << QString();
    QTest::newRow("connection dropped") << QStringLiteral("connection") << QStringLiteral("close") << QString();
    QTest::newRow("length dropped") << QStringLiteral("Content-Length") << QStringLiteral("5") << QString();
    QTest::newRow("encoding dropped") << QStringLiteral("Transfer-Encoding") << QStringLiteral("chunked") << QString();
    QTest::newRow("lf in value") << QStringLiteral("Cookie") << QStringLiteral("a=1\nX: y") << QStringLiteral("error");
    QTest::newRow("cr in name") << QStringLiteral("X\rY") << QStringLiteral("1") << QStringLiteral("error");
    QTest::newRow("nul in value") << QStringLiteral("X") << QStringLiteral("a") + QChar(0) + QStringLiteral("b")
                                  << QStringLiteral("error");
    QTest::newRow("colon in name") << QStringLiteral("X:Y") << QStringLiteral("1") << QStringLiteral("error");
}

void TestMediaEngine::requestHeaders()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QMap<QString, QString> headers{{name, value}};
    QString actual;
    try {
        actual = QString::fromUtf8(requestHeaderLines(headers).value(0));
    } catch (const DownloadError&) {
        actual = QStringLiteral("error");
    }
    QCOMPARE(actual, expected);
}

void TestMediaEngine::checkpointRoundTrip()
{
    MediaPlan plan;
    plan.kind = QStringLiteral("hls");
    plan.manifestURL = QStringLiteral("https://cdn.example/v/master.m3u8");
    plan.variant = VariantRecord{QUrl(QStringLiteral("https://cdn.example/v/low.m3u8#audio=en")), 800000,
                                 QStringLiteral("640x360"), QStringLiteral("avc1"), QStringLiteral("en")};
    plan.keys.append(MediaKey{QUrl(QStringLiteral("https://keys.example/k?id=1")), QByteArray(32, 'k')});
    MediaTrack track;
    track.playlist = QUrl(QStringLiteral("https://cdn.example/v/low.m3u8?tok=1"));
    MediaItem init;
    init.init = true;
    init.uri = QUrl(QStringLiteral("https://cdn.example/v/init.mp4"));
    init.range = ByteRange{0, 720};
    MediaItem seg;
    seg.uri = QUrl(QStringLiteral("https://other.example/seg:1.ts?x=%2F"));
    seg.duration = 1.001;
    seg.discontinuity = true;
    seg.key = 0;
    seg.iv = QByteArray(16, '\x01');
    seg.done = true;
    seg.size = 1234;
    seg.sha256 = QByteArray(32, 's');
    MediaItem relative = seg;
    relative.uri = QUrl(QStringLiteral("https://cdn.example/v/a:b.ts"));
    relative.done = false;
    track.items = {init, seg, relative};
    plan.tracks.append(track);

    const QByteArray bytes = plan.toJson();
    QVERIFY(bytes.contains("\"uri\":\"init.mp4\""));
    const MediaPlan back = MediaPlan::fromJson(bytes);
    QCOMPARE(back.toJson(), bytes);
    QCOMPARE(back.tracks[0].items[0].uri, init.uri);
    QCOMPARE(back.tracks[0].items[1].uri, seg.uri);
    QCOMPARE(back.tracks[0].items[2].uri, relative.uri);
    QCOMPARE(back.tracks[0].items[1].duration, 1.001);
    QCOMPARE(back.variant->url, plan.variant->url);

    // Damage of any kind is a FormatError, never a half-read plan.
    for (const QByteArray& bad :
         {QByteArray("{}"), QByteArray(bytes).replace("\"v\":1", "\"v\":2"), QByteArray(bytes).replace("track-0", "track-1"),
          QByteArray(bytes).replace("\"key\":0", "\"key\":5"), QByteArray(bytes).replace("\"uri\":\"init.mp4\"", "\"uri\":\"file:///x\""),
          bytes.left(bytes.size() / 2)}) {
        QVERIFY2(errorOf([&] { MediaPlan::fromJson(bad); }) != QStringLiteral("<no error>"), bad.constData());
    }
}

void TestMediaEngine::placeResultNeverReplaces()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("result.mp4"));
    const QString taken = dir.filePath(QStringLiteral("clip.mp4"));
    for (const QString& path : {source, taken, dir.filePath(QStringLiteral("clip-2.mp4"))}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(path.toUtf8());
    }
    const QString placed = placeResult(source, taken);
    QCOMPARE(placed, dir.filePath(QStringLiteral("clip-3.mp4")));
    QVERIFY(!QFile::exists(source));
    QFile old(taken);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), taken.toUtf8());

    // A name with another extension becomes .mp4; a symbolic link counts as taken.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("show.mp4"))));
    QFile again(source);
    QVERIFY(again.open(QIODevice::WriteOnly));
    again.close();
    QCOMPARE(placeResult(source, dir.filePath(QStringLiteral("show.m3u8"))), dir.filePath(QStringLiteral("show-2.mp4")));
}

QTEST_GUILESS_MAIN(TestMediaEngine)
#include "tst_media_engine.moc"
