/*
 * Reads schedule items from decoded JSON, writes them back and works out when they play.
 * fromJson() first requires the type of each member, then checks ranges, and begin() and end()
 * rely on those ranges to stay within 64 bits. toJson() writes the members that fromJson()
 * requires, with numbers as plain integers.
 */
#include "env/playlistitem.h"

#include "common/json.h"
#include "env/era.h"

#include <algorithm>
#include <string>

namespace {

[[noreturn]] void outOfRange(const char *what) {
    throw JsonError(std::string("schedule item out of range: ") + what);
}

bool hasControlCharacter(const QString &text) {
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
}

} // namespace

PlayListItem PlayListItem::fromJson(const QVariantMap &object, qint64 today) {
    PlayListItem item;
    item.day = json::requireInteger(object, QStringLiteral("day"));
    item.dayMS = json::requireInteger(object, QStringLiteral("dayMS"));
    item.id = json::requireString(object, QStringLiteral("id"));
    item.songID = json::requireString(object, QStringLiteral("songID"));
    item.size = json::requireInteger(object, QStringLiteral("size"));
    item.from = json::requireInteger(object, QStringLiteral("from"));
    item.to = json::requireInteger(object, QStringLiteral("to"));
    item.duration = json::requireInteger(object, QStringLiteral("duration"));
    // Day ranges are compared by distance so that no extreme value is ever multiplied.
    if (item.day < today - DaysAroundToday || item.day > today + DaysAroundToday)
        outOfRange("day too far from today");
    // 86,399,999 is the last valid value; the next millisecond is dayMS 0 of the following day.
    if (item.dayMS < 0 || item.dayMS >= 86'400'000)
        outOfRange("dayMS outside the day");
    // from needs no upper limit of its own, since it must lie below to.
    if (item.from < 0 || item.from >= item.to || item.to > MaxPositionMs)
        outOfRange("not 0 <= from < to");
    // The ids travel back to the service in request headers and into the play log.
    if (hasControlCharacter(item.id) || hasControlCharacter(item.songID))
        outOfRange("control character in an id");
    return item;
}

QByteArray PlayListItem::toJson() const {
    QByteArray out;
    // QJsonObject would sort the members by key; appending them by hand keeps this order.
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
    // A slot may run past its day: dayMS 86,399,000 with from 5,000 and to 8,000 ends at
    // 86,402,000 ms, 2 seconds into the next one.
    return env::era() + (day * env::MicrosPerDay + (dayMS + to - from) * 1000);
}

QByteArray playListToJson(const QList<PlayListItem> &items) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < items.size(); ++i) {
        // The comma goes before each item but the first, so an empty list gives [].
        if (i > 0)
            out += ',';
        out += items[i].toJson();
    }
    out += ']';
    return out;
}
