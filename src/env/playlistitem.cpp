#include "env/playlistitem.h"

#include "common/json.h"
#include "env/era.h"

PlayListItem PlayListItem::fromJson(const QVariantMap &object) {
    PlayListItem item;
    item.day = json::requireInteger(object, QStringLiteral("day"));
    item.dayMS = json::requireInteger(object, QStringLiteral("dayMS"));
    item.id = json::requireString(object, QStringLiteral("id"));
    item.songID = json::requireString(object, QStringLiteral("songID"));
    item.size = json::requireInteger(object, QStringLiteral("size"));
    item.from = json::requireInteger(object, QStringLiteral("from"));
    item.to = json::requireInteger(object, QStringLiteral("to"));
    item.duration = json::requireInteger(object, QStringLiteral("duration"));
    return item;
}

QByteArray PlayListItem::toJson() const {
    QByteArray out;
    out += "{\"day\":" + QByteArray::number(day);
    out += ",\"id\":" + json::quote(id);
    out += ",\"songID\":" + json::quote(songID);
    out += ",\"size\":" + QByteArray::number(size);
    out += ",\"from\":" + QByteArray::number(from);
    out += ",\"to\":" + QByteArray::number(to);
    out += ",\"duration\":" + QByteArray::number(duration);
    out += ",\"dayMS\":" + QByteArray::number(dayMS) + '}';
    return out;
}

qint64 PlayListItem::begin() const {
    return env::era() + (day * env::MicrosPerDay + dayMS * 1000);
}

qint64 PlayListItem::end() const {
    return env::era() + (day * env::MicrosPerDay + (dayMS + to - from) * 1000);
}

QByteArray playListToJson(const QList<PlayListItem> &items) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        out += items[i].toJson();
    }
    out += ']';
    return out;
}
