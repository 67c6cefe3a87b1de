#include "services/playlist.h"

#include "api/api.h"
#include "common/json.h"
#include "common/logging.h"
#include "env/era.h"
#include "platform/clock.h"

#include <QSet>
#include <QSettings>

#include <algorithm>

namespace {

bool slotOrder(const PlayListItem &a, const PlayListItem &b)
{
    return a.day != b.day ? a.day < b.day : a.dayMS < b.dayMS;
}

QList<PlayListItem> itemsFromList(const QVariantList &list)
{
    QList<PlayListItem> items;
    items.reserve(list.size());
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            throw JsonError("a schedule item is not an object");
        items.append(PlayListItem::fromJson(element.toMap()));
    }
    return items;
}

// Gives the items of one song one shared identifier string, the one already in `known` if any.
// The music store walks the schedule every second and looks identifiers up by the address of
// their characters first (Files); a parsed schedule would have a string of its own per slot.
void shareSongIds(QList<PlayListItem> &items, const QList<PlayListItem> &known)
{
    QSet<QString> ids;
    for (const PlayListItem &item : known)
        ids.insert(item.songID);
    for (PlayListItem &item : items) {
        const auto found = ids.constFind(item.songID);
        if (found != ids.cend())
            item.songID = *found;
        else
            ids.insert(item.songID);
    }
}

} // namespace

Playlist::Playlist(Api &api, QSettings &preferences, const Clock &clock, StatusCallback setDeviceStatus)
    : dayToRequest(env::getDayByDate(clock))
    , m_api(api)
    , m_preferences(preferences)
    , m_clock(clock)
    , m_setDeviceStatus(std::move(setDeviceStatus))
{
}

qint64 Playlist::today() const
{
    return env::getDayByDate(m_clock);
}

void Playlist::store(const QString &text)
{
    m_preferences.setValue(QString::fromLatin1(StoreKey), text);
}

bool Playlist::init()
{
    try {
        if (m_preferences.status() != QSettings::NoError)
            throw std::runtime_error("the preferences store cannot be read");
        const QVariant stored = m_preferences.value(QString::fromLatin1(StoreKey));
        if (stored.isValid()) {
            try {
                fillFromString(stored.toString());
            } catch (const JsonError &error) {
                qCWarning(lcPlaylist) << "stored schedule is unreadable, discarded:" << error.what();
                data.clear();
                store(QStringLiteral("[]"));
            }
            const qint64 now = today();
            data.removeIf([now](const PlayListItem &item) { return item.day < now; });
            for (const qint64 day : playlistDays()) {
                if (getDayPlaylistDuration(day) / 3'600'000'000 < CompleteDayHours) {
                    data.removeIf([day](const PlayListItem &item) { return item.day >= day; });
                    dayToRequest = day;
                    break;
                }
                dayToRequest = day + 1;
            }
        }
        dataSort();
        ready = true;
        return true;
    } catch (const std::exception &error) {
        qCWarning(lcPlaylist) << "schedule start-up failed:" << error.what();
        ready = false;
        return false;
    }
}

void Playlist::fillFromString(const QString &text)
{
    const QVariant parsed = json::parse(text.toUtf8());
    if (parsed.typeId() != QMetaType::QVariantList)
        throw JsonError("the stored schedule is not a list");
    QList<PlayListItem> items = itemsFromList(parsed.toList());
    shareSongIds(items, {});
    data = std::move(items);
}

bool Playlist::fetchIsDue()
{
    if (!lastRequestAt)
        return true;
    if (!lastRequestResult)
        return false;
    const qint64 elapsed = m_clock.nowMicros() - *lastRequestAt;
    if (*lastRequestResult)
        return elapsed >= RetryAfterSuccessMicros;
    const qint64 wait = toTheEnd() < LowScheduleMicros ? RetryAfterFailureShortMicros : RetryAfterFailureLongMicros;
    return elapsed >= wait;
}

QCoro::Task<> Playlist::stimulus(qint64 tick)
{
    if (ready != true || tick % FetchCheckEveryTicks != 0 || m_fetching || !fetchIsDue())
        co_return;
    const quint64 generation = m_generation;
    lastRequestAt = m_clock.nowMicros();
    m_fetching = true;
    bool result = false;
    try {
        result = co_await tryToAddFromApi();
    } catch (const std::exception &error) {
        // A body of the wrong shape counts as a failed fetch, so fetching goes on.
        qCWarning(lcPlaylist) << "schedule fetch failed:" << error.what();
    }
    m_fetching = false;
    if (generation == m_generation)
        lastRequestResult = result;
}

QCoro::Task<bool> Playlist::tryToAddFromApi()
{
    if (!m_api.tokenProvider || !m_api.tokenProvider())
        co_return false;
    const quint64 generation = m_generation;
    const qint64 day = dayToRequest;
    QVariant body;
    try {
        body = (co_await m_api.devicePlaylist(day)).body;
    } catch (const HttpClientError &error) {
        if (error.status() == 403)
            m_setDeviceStatus(EDeviceStatus::needForActivation);
        qCDebug(lcPlaylist) << "schedule request for day" << day << "failed:" << error.description();
        co_return false;
    }
    if (generation != m_generation) {
        qCDebug(lcPlaylist) << "schedule of day" << day << "arrived after a clear; dropped";
        co_return false;
    }
    if (body.typeId() != QMetaType::QVariantList)
        throw JsonError("the schedule answer is not a list");
    const QVariantList list = body.toList();
    if (list.isEmpty() || !add(list))
        co_return false;
    store(QString::fromUtf8(toString()));
    dayToRequest += 1;
    co_return true;
}

bool Playlist::add(const QVariantList &list)
{
    QList<PlayListItem> items = itemsFromList(list);
    if (getDayPlaylistDuration(std::nullopt, items) / 3'600'000'000 < CompleteDayHours)
        return false;
    shareSongIds(items, data);
    data.append(items);
    dataSort();
    return true;
}

void Playlist::dataSort()
{
    // toTheEnd sorts once a second. The very list that was last found in order is still in
    // order; any change of it detaches it from the copy kept here. Otherwise the list is nearly
    // always in order all the same (days arrive in order, removals keep it), and the check is
    // linear where the sort is not.
    if (data.isSharedWith(m_inOrder))
        return;
    const QList<PlayListItem> &items = data;
    if (!std::is_sorted(items.begin(), items.end(), slotOrder))
        std::sort(data.begin(), data.end(), slotOrder);
    m_inOrder = data;
}

qint64 Playlist::getDayPlaylistDuration(std::optional<qint64> day, std::optional<QList<PlayListItem>> dayList)
{
    QList<PlayListItem> items;
    if (day) {
        for (const PlayListItem &item : std::as_const(data)) {
            if (item.day == *day)
                items.append(item);
        }
    } else if (dayList) {
        items = std::move(*dayList);
    }
    if (items.isEmpty())
        return 0;
    std::sort(items.begin(), items.end(),
              [](const PlayListItem &a, const PlayListItem &b) { return a.dayMS < b.dayMS; });
    return items.constLast().end() - items.constFirst().begin();
}

qint64 Playlist::toTheEnd()
{
    dataSort();
    if (data.isEmpty())
        return 0;
    return data.constLast().end() - m_clock.nowMicros();
}

QList<qint64> Playlist::playlistDays() const
{
    const qint64 now = today();
    QList<qint64> days;
    for (const PlayListItem &item : data) {
        if (item.day >= now && (days.isEmpty() || days.constLast() != item.day))
            days.append(item.day);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

void Playlist::clear()
{
    data.clear();
    dayToRequest = today();
    m_preferences.remove(QString::fromLatin1(StoreKey));
    lastRequestAt.reset();
    lastRequestResult.reset();
    ++m_generation;
}

QByteArray Playlist::toString() const
{
    return playListToJson(data);
}
