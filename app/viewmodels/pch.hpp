#pragma once
// Precompiled for the view models, the desktop library and the programs that test them: the engine's heavy headers
// and Qt's core ones. Third-party headers only: a project header here would put its names into every source.
#include "engine/core/pch.hpp"

#include <QAbstractListModel>
#include <QList>
#include <QLocale>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
