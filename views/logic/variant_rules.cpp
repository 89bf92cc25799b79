/*
 * Builds the detail line and accessible name of one media variant row from its optional codecs,
 * audio name and bandwidth, with no widget code.
 */
#include "views/logic/variant_rules.h"

#include <QStringList>

namespace VariantRules {

QString variantDetail(const tolvern::MediaVariant& variant)
{
    QStringList parts;
    if (variant.codecs && !variant.codecs->isEmpty())
        parts << QStringLiteral("编码：") + *variant.codecs;
    parts << QStringLiteral("音轨：") + variant.audioName.value_or(QStringLiteral("未标注"));
    // A missing or non-positive bandwidth leaves the part out; 2500000 shows as "码率：2500 kbps".
    if (variant.bandwidth && *variant.bandwidth > 0)
        parts << QStringLiteral("码率：%1 kbps").arg(*variant.bandwidth / 1000);
    parts << QStringLiteral("总大小未知");
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString variantAccessibleName(const tolvern::MediaVariant& variant)
{
    return QStringLiteral("选择 ") + variant.label + QStringLiteral("，") + variantDetail(variant);
}

} // namespace VariantRules
