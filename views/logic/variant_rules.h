#pragma once

#include "engine/values/values.h"

#include <QString>

// Texts of the media variant choice, without widgets.
namespace VariantRules {

// "编码：…" · "音轨：…" · "码率：N kbps" · "总大小未知", the parts that apply, joined by " · ".
QString variantDetail(const tolvern::MediaVariant& variant);

// A row's accessible name: "选择 " + label + "，" + detail.
QString variantAccessibleName(const tolvern::MediaVariant& variant);

} // namespace VariantRules
