/*
 * Parses a static DASH manifest with a single Period into representations, and turns a chosen
 * representation into the list of items to download. readXml builds a small tree of Node, keeping
 * the S entries of each SegmentTimeline as numbers, and refuses DTDs and overly large or deep
 * documents. parseDash walks MPD, Period, AdaptationSet and Representation, resolving BaseURL at
 * each level and merging SegmentTemplate, SegmentList and SegmentBase attributes downward.
 * dashItems expands the merged description into URLs and durations, while dashVariants and
 * chooseDash pick readable representations by bandwidth. Counts and arithmetic taken from the
 * manifest are bounded or overflow-checked, and each failure goes through refuse().
 */
#include "engine/media/media_dash.h"

#include "engine/values/errors.h"
#include "engine/media/media_hls.h"

#include <QMap>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tolvern::media {

namespace {

// Each manifest fault becomes a DownloadError with its reason appended to a common prefix; the
// function never returns.
[[noreturn]] void refuse(const QString& why)
{
    throw DownloadError::message(QStringLiteral("DASH 清单无效：%1").arg(why));
}

// Holds one element of the manifest: its attributes, its text (which readXml stops extending past
// 8,192 characters), its child elements in document order and, for a SegmentTimeline, the parsed S
// entries.
struct Node {
    QString name;
    QMap<QString, QString> attrs;
    QString text;
    std::vector<std::unique_ptr<Node>> children;
    // A SegmentTimeline keeps its S entries as numbers: a manifest may hold hundreds of
    // thousands of them, and a node each would cost hundreds of bytes apiece.
    QList<DashSegmentInfo::Timeline> timeline;

    // Returns the first child of that name, or null; later ones are ignored, so only the first
    // BaseURL of a level is used.
    const Node* child(const QString& n) const
    {
        for (const auto& c : children) {
            if (c->name == n)
                return c.get();
        }
        return nullptr;
    }
    std::vector<const Node*> all(const QString& n) const
    {
        std::vector<const Node*> out;
        for (const auto& c : children) {
            if (c->name == n)
                out.push_back(c.get());
        }
        return out;
    }
    QString attr(const QString& n) const { return attrs.value(n); }
    bool has(const QString& n) const { return attrs.contains(n); }
};

// Parses trimmed decimal text: " 90000 " with a minimum of 1 gives 90000; "0", a non-number or an
// out-of-range value is refused, naming the attribute.
qint64 integerValue(QStringView text, const QString& name, qint64 minimum)
{
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok || v < minimum)
        refuse(QStringLiteral("属性 %1 的值无效。").arg(name));
    return v;
}

// One S entry of a SegmentTimeline; every entry needs its duration.
DashSegmentInfo::Timeline timelineEntry(const QXmlStreamAttributes& attributes)
{
    if (!attributes.hasAttribute(QStringLiteral("d")))
        refuse(QStringLiteral("SegmentTimeline 的条目缺少时长。"));
    // When t is absent it stays unset, and expandTimeline continues from where the previous entry
    // ended; r may be -1, meaning repeat up to the next t or the period's end.
    DashSegmentInfo::Timeline e;
    if (attributes.hasAttribute(QStringLiteral("t")))
        e.t = integerValue(attributes.value(QStringLiteral("t")), QStringLiteral("t"), 0);
    e.d = integerValue(attributes.value(QStringLiteral("d")), QStringLiteral("d"), 1);
    if (attributes.hasAttribute(QStringLiteral("r")))
        e.r = integerValue(attributes.value(QStringLiteral("r")), QStringLiteral("r"), -1);
    // No timeline expands to more segments than the cap, whatever the repeat count says.
    if (e.r >= kMaxSegments)
        refuse(QStringLiteral("分段超过 %1 个。").arg(kMaxSegments));
    return e;
}

std::unique_ptr<Node> readXml(const QByteArray& bytes, const std::stop_token& stop)
{
    QXmlStreamReader xml(bytes);
    std::unique_ptr<Node> root;
    std::vector<Node*> stack;
    int elements = 0;
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        switch (token) {
        // A DTD is refused outright, so no entity declaration is ever expanded.
        case QXmlStreamReader::DTD:
            refuse(QStringLiteral("不接受带文档类型定义的清单。"));
        case QXmlStreamReader::StartElement: {
            // Caps the document at 500,000 elements and 64 open levels.
            if (++elements > 500000 || stack.size() > 64)
                refuse(QStringLiteral("清单结构过于复杂。"));
            // The stop token is checked every 1,024 elements to keep its cost small.
            if ((elements & 1023) == 0 && stop.stop_requested())
                throw CancelledError();
            // Inside an S entry (stack top null) nothing more is kept.
            if (!stack.empty() && !stack.back()) {
                stack.push_back(nullptr);
                break;
            }
            // An S under a SegmentTimeline becomes a Timeline entry, not a Node; the null pushed
            // for it makes its children and their text get dropped.
            if (!stack.empty() && xml.name() == QLatin1String("S")
                && stack.back()->name == QLatin1String("SegmentTimeline")) {
                stack.back()->timeline.append(timelineEntry(xml.attributes()));
                stack.push_back(nullptr);
                break;
            }
            auto node = std::make_unique<Node>();
            node->name = xml.name().toString();
            for (const QXmlStreamAttribute& a : xml.attributes())
                node->attrs.insert(a.name().toString(), a.value().toString());
            Node* raw = node.get();
            if (stack.empty()) {
                if (root)
                    refuse(QStringLiteral("有多个根元素。"));
                root = std::move(node);
            } else {
                stack.back()->children.push_back(std::move(node));
            }
            stack.push_back(raw);
            break;
        }
        case QXmlStreamReader::EndElement:
            // Each StartElement pushes exactly one entry, a node or a null, so each EndElement
            // pops its own.
            if (!stack.empty())
                stack.pop_back();
            break;
        case QXmlStreamReader::Characters:
            // Text is kept only for real nodes, and appending stops once 8,192 characters are
            // reached, although one chunk may go past that.
            if (!stack.empty() && stack.back() && stack.back()->text.size() < 8192)
                stack.back()->text += xml.text();
            break;
        default:
            break;
        }
    }
    // A reader error, such as truncated or unbalanced markup, is reported with its line number.
    if (xml.hasError())
        refuse(QStringLiteral("XML 格式错误（第 %1 行）：%2").arg(xml.lineNumber()).arg(xml.errorString()));
    if (!root || root->name != QLatin1String("MPD"))
        refuse(QStringLiteral("根元素不是 MPD。"));
    return root;
}

// Returns the fallback when the attribute is absent; a present but invalid value is refused.
qint64 integerAttr(const Node& n, const QString& name, qint64 fallback, qint64 minimum = 0)
{
    if (!n.has(name))
        return fallback;
    return integerValue(n.attr(name), name, minimum);
}

std::optional<ByteRange> rangeAttr(const Node& n, const QString& name)
{
    if (!n.has(name))
        return std::nullopt;
    // The form is "first-last", inclusive, with at most 18 digits each so that both fit a qint64;
    // "100-199" becomes offset 100 and length 100.
    static const QRegularExpression form(QStringLiteral("^\\s*([0-9]{1,18})-([0-9]{1,18})\\s*$"));
    const auto m = form.match(n.attr(name));
    if (!m.hasMatch())
        refuse(QStringLiteral("字节范围 %1 无效。").arg(plainLabelText(n.attr(name), 40)));
    const qint64 first = m.captured(1).toLongLong();
    const qint64 last = m.captured(2).toLongLong();
    if (last < first)
        refuse(QStringLiteral("字节范围 %1 无效。").arg(plainLabelText(n.attr(name), 40)));
    return ByteRange{first, last - first + 1};
}

// Resolves the level's first BaseURL against the URL inherited from above; an absent or blank one
// keeps that URL.
QUrl applyBase(const QUrl& base, const Node& n)
{
    const Node* b = n.child(QStringLiteral("BaseURL"));
    if (!b)
        return base;
    const QString text = b->text.trimmed();
    if (text.isEmpty())
        return base;
    return resolveMediaLink(base, text);
}

// Later levels (Period, AdaptationSet, Representation) refine the segment description of
// earlier ones attribute by attribute.
void mergeSegmentInfo(DashSegmentInfo& info, const Node& level)
{
    // Only what this level states replaces the inherited values: duration only when given, and the
    // timeline only when a SegmentTimeline child exists.
    if (const Node* t = level.child(QStringLiteral("SegmentTemplate"))) {
        info.kind = DashSegmentInfo::Kind::templated;
        info.timescale = integerAttr(*t, QStringLiteral("timescale"), info.timescale, 1);
        info.startNumber = integerAttr(*t, QStringLiteral("startNumber"), info.startNumber);
        if (t->has(QStringLiteral("duration")))
            info.duration = integerAttr(*t, QStringLiteral("duration"), 0, 1);
        info.presentationTimeOffset
            = integerAttr(*t, QStringLiteral("presentationTimeOffset"), info.presentationTimeOffset);
        if (t->has(QStringLiteral("media")))
            info.media = t->attr(QStringLiteral("media"));
        if (t->has(QStringLiteral("initialization")))
            info.initialization = t->attr(QStringLiteral("initialization"));
        if (const Node* tl = t->child(QStringLiteral("SegmentTimeline")))
            info.timeline = tl->timeline;
    }
    if (const Node* l = level.child(QStringLiteral("SegmentList"))) {
        info.kind = DashSegmentInfo::Kind::list;
        info.timescale = integerAttr(*l, QStringLiteral("timescale"), info.timescale, 1);
        info.startNumber = integerAttr(*l, QStringLiteral("startNumber"), info.startNumber);
        if (l->has(QStringLiteral("duration")))
            info.duration = integerAttr(*l, QStringLiteral("duration"), 0, 1);
        if (const Node* init = l->child(QStringLiteral("Initialization"))) {
            info.initialization = init->attr(QStringLiteral("sourceURL"));
            info.initRange = rangeAttr(*init, QStringLiteral("range"));
        }
        const auto urls = l->all(QStringLiteral("SegmentURL"));
        if (!urls.empty()) {
            // A level's SegmentURLs replace the inherited list as a whole.
            info.list.clear();
            for (const Node* u : urls) {
                info.list.append({u->attr(QStringLiteral("media")), rangeAttr(*u, QStringLiteral("mediaRange"))});
                if (info.list.size() > kMaxSegments)
                    refuse(QStringLiteral("分段超过 %1 个。").arg(kMaxSegments));
            }
        }
        if (const Node* tl = l->child(QStringLiteral("SegmentTimeline")))
            info.timeline = tl->timeline;
    }
    // When a level holds more than one of these elements, SegmentBase is checked last and so
    // decides the kind.
    if (const Node* b = level.child(QStringLiteral("SegmentBase"))) {
        info.kind = DashSegmentInfo::Kind::base;
        info.timescale = integerAttr(*b, QStringLiteral("timescale"), info.timescale, 1);
    }
}

// Tries contentType first, then the main type of the Representation's or else the AdaptationSet's
// mimeType, then the first dotted part of the codecs. "audio/mp4" gives audio and "avc1.64001f"
// gives video; any other type, such as "text", becomes "other".
QString typeOf(const Node& set, const Node& rep, const QString& codecs)
{
    QString type = set.attr(QStringLiteral("contentType"));
    if (type.isEmpty()) {
        QString mime = rep.attr(QStringLiteral("mimeType"));
        if (mime.isEmpty())
            mime = set.attr(QStringLiteral("mimeType"));
        type = mime.section(QLatin1Char('/'), 0, 0);
    }
    if (type.isEmpty()) {
        const QString head = codecs.section(QLatin1Char('.'), 0, 0).toLower();
        static const QStringList video = {QStringLiteral("avc1"), QStringLiteral("avc3"), QStringLiteral("hvc1"),
                                          QStringLiteral("hev1"), QStringLiteral("vp09"), QStringLiteral("av01"),
                                          QStringLiteral("vp8"),  QStringLiteral("vp9")};
        static const QStringList audio = {QStringLiteral("mp4a"), QStringLiteral("ac-3"), QStringLiteral("ec-3"),
                                          QStringLiteral("opus"), QStringLiteral("flac"), QStringLiteral("vorbis")};
        if (video.contains(head))
            type = QStringLiteral("video");
        else if (audio.contains(head))
            type = QStringLiteral("audio");
    }
    if (type == QLatin1String("video") || type == QLatin1String("audio"))
        return type;
    return QStringLiteral("other");
}

// "30000/1001" gives 29.97 and "25" gives 25; unreadable, non-positive or above 1000 gives 0.
double frameRateOf(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const int slash = text.indexOf(QLatin1Char('/'));
    bool ok1 = false, ok2 = true;
    const double num = (slash < 0 ? text : text.left(slash)).toDouble(&ok1);
    const double den = slash < 0 ? 1.0 : text.mid(slash + 1).toDouble(&ok2);
    if (!ok1 || !ok2 || den <= 0 || !std::isfinite(num / den) || num / den <= 0 || num / den > 1000)
        return 0;
    return num / den;
}

// Fills $RepresentationID$, $Number$, $Bandwidth$ and $Time$ (with an optional %0Nd width).
QString fillTemplate(const QString& tpl, const DashRepresentation& rep, qint64 number, qint64 time)
{
    QString out;
    qsizetype i = 0;
    while (i < tpl.size()) {
        const qsizetype open = tpl.indexOf(QLatin1Char('$'), i);
        if (open < 0) {
            out += tpl.mid(i);
            break;
        }
        out += tpl.mid(i, open - i);
        const qsizetype close = tpl.indexOf(QLatin1Char('$'), open + 1);
        if (close < 0)
            refuse(QStringLiteral("分段模板的 $ 没有闭合。"));
        const QString body = tpl.mid(open + 1, close - open - 1);
        i = close + 1;
        // "$$" stands for a literal '$'.
        if (body.isEmpty()) {
            out += QLatin1Char('$');
            continue;
        }
        const qsizetype percent = body.indexOf(QLatin1Char('%'));
        const QString name = percent < 0 ? body : body.left(percent);
        int width = 0;
        if (percent >= 0) {
            static const QRegularExpression format(QStringLiteral("^%0([0-9]{1,2})d$"));
            const auto m = format.match(body.mid(percent));
            if (!m.hasMatch())
                refuse(QStringLiteral("分段模板的格式 %1 无效。").arg(plainLabelText(body, 40)));
            // "seg-$Number%05d$.m4s" with number 42 gives "seg-00042.m4s"; the width is at most
            // two digits.
            width = m.captured(1).toInt();
        }
        qint64 value = 0;
        if (name == QLatin1String("RepresentationID")) {
            // RepresentationID takes no width format.
            if (percent >= 0)
                refuse(QStringLiteral("分段模板的格式无效。"));
            out += rep.id;
            continue;
        } else if (name == QLatin1String("Number")) {
            value = number;
        } else if (name == QLatin1String("Bandwidth")) {
            value = rep.bandwidth;
        } else if (name == QLatin1String("Time")) {
            value = time;
        } else {
            refuse(QStringLiteral("分段模板含未知标识 %1。").arg(plainLabelText(name, 40)));
        }
        // A width of 0 adds no padding; otherwise zeros fill on the left.
        out += QStringLiteral("%1").arg(value, width, 10, QLatin1Char('0'));
    }
    return out;
}

// A segment's start time and duration, both in timescale units.
struct TimedSegment {
    qint64 time;
    qint64 duration;
};

// Sums and products of numbers from a manifest; an overflow refuses the manifest.
qint64 checkedAdd(qint64 a, qint64 b)
{
    qint64 out = 0;
    if (__builtin_add_overflow(a, b, &out))
        refuse(QStringLiteral("分段的编号或时间超出范围。"));
    return out;
}

qint64 checkedMul(qint64 a, qint64 b)
{
    qint64 out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        refuse(QStringLiteral("分段的编号或时间超出范围。"));
    return out;
}

// A segment count computed in floating point, checked against the cap before it is used.
qint64 boundedCount(double count, int already)
{
    // `already` counts segments produced so far, so the running total stays within the cap; a
    // negative count becomes 0.
    if (!std::isfinite(count) || count > double(kMaxSegments - already))
        refuse(QStringLiteral("分段超过 %1 个。").arg(kMaxSegments));
    return count < 0 ? 0 : qint64(count);
}

QList<TimedSegment> expandTimeline(const DashSegmentInfo& info, double periodSeconds, const std::stop_token& stop)
{
    QList<TimedSegment> out;
    // The period's end in timescale units: 10 s at timescale 1000 with offset 0 gives 10000.
    const double periodEnd = periodSeconds * double(info.timescale) + double(info.presentationTimeOffset);
    qint64 t = 0;
    for (int i = 0; i < info.timeline.size(); ++i) {
        if ((i & 1023) == 0 && stop.stop_requested())
            throw CancelledError();
        const auto& s = info.timeline[i];
        // t runs on from the previous entry's end unless the entry gives its own start.
        if (s.t)
            t = *s.t;
        qint64 count = 0;
        if (s.r >= 0) {
            // Read as at most the cap, so r + 1 cannot overflow.
            count = boundedCount(double(s.r) + 1, int(out.size()));
        } else {
            double end = periodEnd;
            if (i + 1 < info.timeline.size() && info.timeline[i + 1].t)
                end = double(*info.timeline[i + 1].t);
            if (!(end > double(t)))
                refuse(QStringLiteral("SegmentTimeline 的重复次数无法确定。"));
            // With t=0, d=2000 and end 10000 this gives ceil(5 - 1e-9) = 5; end 9000 gives 5, the
            // last segment running past the end. The small subtraction keeps an exact fit from
            // rounding up to one extra segment.
            count = boundedCount(std::ceil((end - double(t)) / double(s.d) - 1e-9), int(out.size()));
        }
        for (qint64 k = 0; k < count; ++k) {
            out.append({t, s.d});
            t = checkedAdd(t, s.d);
        }
    }
    return out;
}

QList<TimedSegment> evenSegments(const DashSegmentInfo& info, double periodSeconds)
{
    if (!info.duration)
        refuse(QStringLiteral("分段模板既无时长也无 SegmentTimeline。"));
    if (!(periodSeconds > 0))
        refuse(QStringLiteral("清单缺少总时长，无法计算分段数量。"));
    // 10.5 s at timescale 1000 with duration 2000 gives ceil(5.25) = 6 segments, starting at 0,
    // 2000, …, 10000, shifted by the offset.
    const qint64 count
        = boundedCount(std::ceil(periodSeconds * double(info.timescale) / double(*info.duration) - 1e-6), 0);
    QList<TimedSegment> out;
    for (qint64 k = 0; k < count; ++k)
        out.append({checkedAdd(info.presentationTimeOffset, checkedMul(k, *info.duration)), *info.duration});
    // The period may end inside the last segment: that one is planned to hold only the rest.
    if (!out.isEmpty()) {
        // In the example, 10500 - 5*2000 = 500, so the last segment lasts 500 units; the clamp
        // keeps it between 1 and a full duration.
        const double rest = periodSeconds * double(info.timescale) - double(count - 1) * double(*info.duration);
        out.last().duration = std::clamp<qint64>(std::llround(rest), 1, *info.duration);
    }
    return out;
}

} // namespace

// Counts a year as 365 days and a month as 30; only seconds may have a fraction, and a leading
// minus sign does not match. "PT1H30M" gives 5400.
std::optional<double> parseXsDuration(const QString& text)
{
    static const QRegularExpression form(QStringLiteral(
        "^\\s*P(?:([0-9]+)Y)?(?:([0-9]+)M)?(?:([0-9]+)D)?(?:T(?:([0-9]+)H)?(?:([0-9]+)M)?(?:([0-9]+(?:\\.[0-9]*)?)S)?)?\\s*$"));
    const auto m = form.match(text);
    // Every part of the pattern is optional, so a bare "P" or a trailing "T" matches and is
    // rejected here.
    if (!m.hasMatch() || text.trimmed() == QLatin1String("P") || text.trimmed().endsWith(QLatin1Char('T')))
        return std::nullopt;
    const double years = m.captured(1).toDouble();
    const double months = m.captured(2).toDouble();
    const double days = m.captured(3).toDouble();
    const double hours = m.captured(4).toDouble();
    const double minutes = m.captured(5).toDouble();
    const double seconds = m.captured(6).toDouble();
    const double total = ((years * 365 + months * 30 + days) * 24 + hours) * 3600 + minutes * 60 + seconds;
    if (!std::isfinite(total))
        return std::nullopt;
    return total;
}

DashManifest parseDash(const QByteArray& bytes, const QUrl& base, std::stop_token stop)
{
    // The size is checked before any parsing.
    if (bytes.size() > kMaxManifestBytes)
        refuse(QStringLiteral("清单超过 16 MiB。"));
    const auto root = readXml(bytes, stop);
    const QString type = root->attr(QStringLiteral("type"));
    // A live stream is a download error, not a malformed manifest; a missing type counts as
    // static.
    if (type == QLatin1String("dynamic"))
        throw DownloadError::message(QStringLiteral("这是直播流（动态 DASH 清单），暂不支持下载。"));
    if (!type.isEmpty() && type != QLatin1String("static"))
        refuse(QStringLiteral("未知的清单类型。"));

    const auto periods = root->all(QStringLiteral("Period"));
    if (periods.empty())
        refuse(QStringLiteral("没有任何时段（Period）。"));
    if (periods.size() > 1)
        throw DownloadError::message(QStringLiteral("暂不支持含多个时段（Period）的 DASH 清单。"));
    const Node& period = *periods.front();

    DashManifest manifest;
    std::optional<double> total;
    if (root->has(QStringLiteral("mediaPresentationDuration")))
        total = parseXsDuration(root->attr(QStringLiteral("mediaPresentationDuration")));
    std::optional<double> periodDuration;
    if (period.has(QStringLiteral("duration")))
        periodDuration = parseXsDuration(period.attr(QStringLiteral("duration")));
    double start = 0;
    if (period.has(QStringLiteral("start")))
        start = parseXsDuration(period.attr(QStringLiteral("start"))).value_or(0);
    // Period@duration comes first; otherwise the presentation's total minus Period@start, never
    // below 0; without either, manifest.duration is not set here.
    if (periodDuration)
        manifest.duration = *periodDuration;
    else if (total)
        manifest.duration = std::max(0.0, *total - start);

    // The BaseURL chain goes MPD, Period, AdaptationSet, Representation, each resolved against the
    // one above.
    const QUrl mpdBase = applyBase(base, *root);
    const QUrl periodBase = applyBase(mpdBase, period);
    DashSegmentInfo periodInfo;
    mergeSegmentInfo(periodInfo, period);

    for (const Node* set : period.all(QStringLiteral("AdaptationSet"))) {
        const QUrl setBase = applyBase(periodBase, *set);
        // Copies are made, so each set starts from the Period's description and each
        // Representation from its set's.
        DashSegmentInfo setInfo = periodInfo;
        mergeSegmentInfo(setInfo, *set);
        // Protection declared on the set marks every representation in it.
        const bool setProtected = set->child(QStringLiteral("ContentProtection")) != nullptr;
        for (const Node* rep : set->all(QStringLiteral("Representation"))) {
            DashRepresentation r;
            r.id = rep->attr(QStringLiteral("id"));
            if (r.id.isEmpty())
                refuse(QStringLiteral("有表示（Representation）缺少 id。"));
            // A missing bandwidth counts as 0, which sorts last in usable().
            r.bandwidth = integerAttr(*rep, QStringLiteral("bandwidth"), 0);
            r.codecs = rep->has(QStringLiteral("codecs")) ? rep->attr(QStringLiteral("codecs"))
                                                           : set->attr(QStringLiteral("codecs"));
            r.type = typeOf(*set, *rep, r.codecs);
            // Width and height are capped at 100,000 before being narrowed to int.
            r.width = int(std::min<qint64>(integerAttr(*rep, QStringLiteral("width"), 0), 100000));
            r.height = int(std::min<qint64>(integerAttr(*rep, QStringLiteral("height"), 0), 100000));
            r.frameRate = frameRateOf(rep->has(QStringLiteral("frameRate")) ? rep->attr(QStringLiteral("frameRate"))
                                                                             : set->attr(QStringLiteral("frameRate")));
            r.language = set->attr(QStringLiteral("lang"));
            r.isProtected = setProtected || rep->child(QStringLiteral("ContentProtection")) != nullptr;
            r.base = applyBase(setBase, *rep);
            r.segments = setInfo;
            mergeSegmentInfo(r.segments, *rep);
            manifest.representations.append(r);
            if (manifest.representations.size() > kMaxVariants)
                refuse(QStringLiteral("表示（Representation）超过 %1 个。").arg(kMaxVariants));
        }
    }
    if (manifest.representations.isEmpty())
        refuse(QStringLiteral("没有任何表示（Representation）。"));
    return manifest;
}

QList<MediaItem> dashItems(const DashManifest& manifest, const DashRepresentation& rep, std::stop_token stop)
{
    const DashSegmentInfo& info = rep.segments;
    QList<MediaItem> items;
    const auto seconds = [&](qint64 units) { return double(units) / double(info.timescale); };

    switch (info.kind) {
    case DashSegmentInfo::Kind::none:
    // Without a segment list or template, the representation's base URL is a single item covering
    // the whole duration.
    case DashSegmentInfo::Kind::base: {
        MediaItem whole;
        whole.uri = resolveMediaLink(rep.base, rep.base.toString(QUrl::FullyEncoded));
        whole.duration = manifest.duration;
        items.append(whole);
        break;
    }
    case DashSegmentInfo::Kind::list: {
        // An init item is made when a sourceURL or a range was given; a range without a URL reads
        // from the base URL.
        if (!info.initialization.isEmpty() || info.initRange) {
            MediaItem init;
            init.init = true;
            init.uri = info.initialization.isEmpty() ? resolveMediaLink(rep.base, rep.base.toString(QUrl::FullyEncoded))
                                                     : resolveMediaLink(rep.base, info.initialization);
            init.range = info.initRange;
            items.append(init);
        }
        if (info.list.isEmpty())
            refuse(QStringLiteral("SegmentList 没有分段。"));
        QList<TimedSegment> timed;
        // The timeline gives durations by position; entries past it take the list's duration, and
        // without one the item's duration is left unset.
        if (!info.timeline.isEmpty())
            timed = expandTimeline(info, manifest.duration, stop);
        for (int k = 0; k < info.list.size(); ++k) {
            const auto& e = info.list[k];
            MediaItem item;
            item.uri = e.media.isEmpty() ? resolveMediaLink(rep.base, rep.base.toString(QUrl::FullyEncoded))
                                         : resolveMediaLink(rep.base, e.media);
            item.range = e.range;
            if (k < timed.size())
                item.duration = seconds(timed[k].duration);
            else if (info.duration)
                item.duration = seconds(*info.duration);
            items.append(item);
        }
        break;
    }
    case DashSegmentInfo::Kind::templated: {
        if (info.media.isEmpty())
            refuse(QStringLiteral("分段模板缺少 media 属性。"));
        if (!info.initialization.isEmpty()) {
            MediaItem init;
            init.init = true;
            // The initialization template is filled with startNumber and time 0.
            init.uri = resolveMediaLink(rep.base, fillTemplate(info.initialization, rep, info.startNumber, 0));
            items.append(init);
        }
        const QList<TimedSegment> timed
            = info.timeline.isEmpty() ? evenSegments(info, manifest.duration) : expandTimeline(info, manifest.duration, stop);
        for (int k = 0; k < timed.size(); ++k) {
            // The stop token is checked every 256 items.
            if ((k & 255) == 0 && stop.stop_requested())
                throw CancelledError();
            MediaItem item;
            // $Number$ counts from startNumber, so k=0 gets startNumber itself.
            item.uri = resolveMediaLink(rep.base, fillTemplate(info.media, rep, checkedAdd(info.startNumber, k), timed[k].time));
            item.duration = seconds(timed[k].duration);
            items.append(item);
        }
        break;
    }
    }
    // Init items are not counted; a representation with no media segment is refused.
    int segments = 0;
    for (const MediaItem& i : items)
        segments += i.init ? 0 : 1;
    if (segments == 0)
        refuse(QStringLiteral("没有任何分段。"));
    if (segments > kMaxSegments)
        refuse(QStringLiteral("分段超过 %1 个。").arg(kMaxSegments));
    return items;
}

namespace {

// Protected representations, and those whose segments the manifest does not say how to
// address, cannot be read.
bool readable(const DashRepresentation& r)
{
    if (r.isProtected)
        return false;
    const DashSegmentInfo& info = r.segments;
    switch (info.kind) {
    case DashSegmentInfo::Kind::templated:
        // A template needs a media pattern plus a timeline or a duration, since these are what the
        // expansion uses; a list needs entries, and none or base is always readable unless
        // protected.
        return !info.media.isEmpty() && (!info.timeline.isEmpty() || info.duration);
    case DashSegmentInfo::Kind::list:
        return !info.list.isEmpty();
    case DashSegmentInfo::Kind::none:
    case DashSegmentInfo::Kind::base:
        break;
    }
    return true;
}

QList<const DashRepresentation*> usable(const DashManifest& m, const QString& type)
{
    QList<const DashRepresentation*> out;
    for (const DashRepresentation& r : m.representations) {
        if (r.type == type && readable(r))
            out.append(&r);
    }
    // Highest bandwidth first; stable_sort keeps manifest order among equal bandwidths.
    std::stable_sort(out.begin(), out.end(),
                     [](const DashRepresentation* a, const DashRepresentation* b) { return a->bandwidth > b->bandwidth; });
    return out;
}

MediaVariant variantOf(const DashRepresentation& r, const QUrl& manifestURL)
{
    MediaVariant v;
    if (r.width > 0 && r.height > 0) {
        // A label such as "1920×1080", with " 60fps" added above 30.5 fps; otherwise "2500 kbps"
        // for 2,500,000 bit/s; otherwise the id, shortened to 60 characters.
        v.label = QStringLiteral("%1%2%3").arg(r.width).arg(QChar(0x00D7)).arg(r.height);
        if (r.frameRate > 30.5)
            v.label += QStringLiteral(" %1fps").arg(qRound(r.frameRate));
    } else if (r.bandwidth > 0) {
        v.label = QStringLiteral("%1 kbps").arg(r.bandwidth / 1000);
    } else {
        v.label = plainLabelText(r.id, 60);
    }
    QUrl url = manifestURL.adjusted(QUrl::RemoveFragment);
    // The variant URL is the manifest URL with the fragment "representation=" plus the
    // percent-encoded id, which chooseDash reads back.
    url.setFragment(QStringLiteral("representation=") + QString::fromLatin1(QUrl::toPercentEncoding(r.id)),
                    QUrl::StrictMode);
    v.url = url;
    if (r.bandwidth > 0)
        v.bandwidth = r.bandwidth;
    if (!r.codecs.isEmpty())
        v.codecs = plainLabelText(r.codecs);
    return v;
}

} // namespace

QList<MediaVariant> dashVariants(const DashManifest& manifest, const QUrl& manifestURL)
{
    QList<MediaVariant> out;
    for (const DashRepresentation* r : usable(manifest, QStringLiteral("video")))
        out.append(variantOf(*r, manifestURL));
    return out;
}

DashChoice chooseDash(const DashManifest& manifest, const std::optional<QUrl>& variantURL, const QUrl& manifestURL)
{
    DashChoice choice;
    const auto videos = usable(manifest, QStringLiteral("video"));
    const auto audios = usable(manifest, QStringLiteral("audio"));
    // A kind of stream the manifest offers is never left out silently: when none of its
    // representations can be read, the download fails rather than completing without it.
    for (const QString& type : {QStringLiteral("video"), QStringLiteral("audio")}) {
        // This runs before any choice, so a kind that is offered but unreadable fails the download
        // even when a variant was chosen.
        const bool offered = std::any_of(manifest.representations.begin(), manifest.representations.end(),
                                         [&](const DashRepresentation& r) { return r.type == type; });
        if (offered && usable(manifest, type).isEmpty())
            throw DownloadError::message(
                type == QLatin1String("video")
                    ? QStringLiteral("DASH 清单中的视频都受数字版权保护（或格式不受支持），无法下载。")
                    : QStringLiteral("DASH 清单中的音频都受数字版权保护（或格式不受支持），无法下载。"));
    }
    if (variantURL) {
        const QString fragment = variantURL->fragment(QUrl::FullyEncoded);
        if (!fragment.startsWith(QLatin1String("representation=")))
            throw DownloadError::message(QStringLiteral("所选的清晰度不属于这个 DASH 清单。"));
        // Skips the 15 characters of "representation=" and decodes the id.
        const QString id = QUrl::fromPercentEncoding(fragment.mid(15).toLatin1());
        for (const DashRepresentation* r : videos) {
            // The loop does not stop at a match, so with duplicate ids the last one wins.
            if (r->id == id) {
                choice.video = *r;
                choice.variant = variantOf(*r, manifestURL);
            }
        }
        if (!choice.video)
            throw DownloadError::message(QStringLiteral("所选的清晰度已不在 DASH 清单中。"));
    } else if (!videos.isEmpty()) {
        // Without a chosen variant, the highest-bandwidth readable video is used; audio is always
        // the highest-bandwidth readable one.
        choice.video = *videos.first();
    }
    if (!audios.isEmpty())
        choice.audio = *audios.first();
    // A manifest with neither a usable video nor a usable audio representation is refused.
    if (!choice.video && !choice.audio)
        refuse(QStringLiteral("没有可下载的视频或音频。"));
    return choice;
}

} // namespace tolvern::media
