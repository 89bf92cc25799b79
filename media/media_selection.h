#pragma once

#include "engine/values/values.h"

#include <QList>
#include <QString>
#include <QUuid>

// A media job waiting for the user to pick one of its variants.
struct MediaSelection {
    QUuid id;
    QString title;
    QList<tolvern::MediaVariant> variants;
};
