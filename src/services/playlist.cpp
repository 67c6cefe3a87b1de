#include "services/playlist.h"

#include "api/api.h"
#include "common/json.h"
#include "common/logging.h"
#include "common/preferences.h"
#include "env/era.h"
#include "platform/clock.h"

#include <QCoroFuture>
#include <QScopeGuard>
#include <QSet>
#include <QSettings>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>

namespace {

bool slotOrder(const PlayListItem &a, const PlayListItem &b) {
    return a.day != b.day ? a.day < b.day : a.dayMS < b.dayMS;
}

QList<PlayListItem> itemsFromList(const QVariantList &list, qint64 today) {
    QList<PlayListItem> items;
    items.reserve(list.size());
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            throw JsonError("a schedule item is not an object");
        items.append(PlayListItem::fromJson(element.toMap(), today));
    }
    return items;
}

// From the first slot's start to the last one's end. One pass, no copy: a day can hold a
// hundred thousand slots, and this runs on the GUI thread.
qint64 spanMicros(const QList<PlayListItem> &items) {
    if (items.isEmpty())
        return 0;
    const auto [first, last] = std::minmax_element(
        items.cbegin(), items.cend(),
        [](const PlayListItem &a, const PlayListItem &b) { return a.dayMS < b.dayMS; });
    return last->end() - first->begin();
}

bool spansWholeDay(const QList<PlayListItem> &items) {
    return spanMicros(items) / 3'600'000'000 >= Playlist::CompleteDayHours;
}

// A day's answer read into slots on a worker: the slots, or why they could not be read
// (exceptions do not cross QFuture unless they are QExceptions).
struct ReadDay {
    QList<PlayListItem> items;
    std::optional<std::string> error;
};

// Behind a pointer, because the future keeps a copy of its result: a plain list would be shared
// with that copy, so taking its slots would copy them all, and the copy's last reference would
// free them, both on the GUI thread.
std::shared_ptr<ReadDay> readDay(const QVariantList &list, qint64 today) {
    auto read = std::make_shared<ReadDay>();
    try {
        read->items = itemsFromList(list, today);
    } catch (const JsonError &error) {
        read->error = error.what();
    }
    return read;
}

} // namespace

Playlist::Playlist(Api &api, QSettings &preferences, const Clock &clock,
                   StatusCallback setDeviceStatus)
    : m_api(api)
    , m_preferences(preferences)
    , m_clock(clock)
    , m_setDeviceStatus(std::move(setDeviceStatus))
    , m_dayToRequest(env::getDayByDate(clock)) {
    m_storeWriter.setMaxThreadCount(1);
}

void Playlist::setData(QList<PlayListItem> items) {
    m_data = std::move(items);
    ++m_revision;
}

template <typename Predicate> void Playlist::removeItemsIf(Predicate predicate) {
    if (m_data.removeIf(predicate) > 0)
        ++m_revision;
}

qsizetype Playlist::pruneEnded(qint64 now) {
    const qsizetype before = m_data.size();
    for (const PlayListItem &item : std::as_const(m_data)) {
        if (item.end() < now)
            m_pruned.append(item);
    }
    removeItemsIf([now](const PlayListItem &item) { return item.end() < now; });
    const qint64 keptFrom = now - PrunedKeptMicros;
    m_pruned.removeIf([keptFrom](const PlayListItem &item) { return item.end() < keptFrom; });
    return before - m_data.size();
}

qint64 Playlist::today() const {
    return env::getDayByDate(m_clock);
}

void Playlist::store(const QString &text) {
    m_storeWriter.start([file = PreferencesFile::of(m_preferences), text] {
        if (!writePreference(file, QString::fromLatin1(StoreKey), text))
            qCWarning(lcPlaylist) << "could not store the schedule";
    });
}

void Playlist::unstore() {
    m_storeWriter.start([file = PreferencesFile::of(m_preferences)] {
        if (!removePreference(file, QString::fromLatin1(StoreKey)))
            qCWarning(lcPlaylist) << "could not remove the stored schedule";
    });
}

void Playlist::waitForStored() {
    m_storeWriter.waitForDone();
}

bool Playlist::init() {
    try {
        if (m_preferences.status() != QSettings::NoError)
            throw std::runtime_error("the preferences store cannot be read");
        const QVariant stored = m_preferences.value(QString::fromLatin1(StoreKey));
        if (stored.isValid()) {
            try {
                fillFromString(stored.toString());
            } catch (const JsonError &error) {
                qCWarning(lcPlaylist)
                    << "stored schedule is unreadable, discarded:" << error.what();
                setData({});
                store(QStringLiteral("[]"));
            }
            const qint64 now = today();
            removeItemsIf([now](const PlayListItem &item) { return item.day < now; });
            for (const qint64 day : playlistDays()) {
                if (getDayPlaylistDuration(day) / 3'600'000'000 < CompleteDayHours) {
                    removeItemsIf([day](const PlayListItem &item) { return item.day >= day; });
                    m_dayToRequest = day;
                    break;
                }
                m_dayToRequest = day + 1;
            }
        }
        dataSort();
        m_ready = true;
        return true;
    } catch (const std::exception &error) {
        qCWarning(lcPlaylist) << "schedule start-up failed:" << error.what();
        m_ready = false;
        return false;
    }
}

void Playlist::fillFromString(const QString &text) {
    const QVariant parsed = json::parse(text.toUtf8());
    if (parsed.typeId() != QMetaType::QVariantList)
        throw JsonError("the stored schedule is not a list");
    setData(itemsFromList(parsed.toList(), today()));
}

bool Playlist::fetchIsDue() {
    if (!m_lastRequestAt)
        return true;
    if (!m_lastRequestResult)
        return false;
    const qint64 elapsed = m_clock.monotonicMicros() - *m_lastRequestAt;
    if (*m_lastRequestResult)
        return elapsed >= RetryAfterSuccessMicros;
    const qint64 wait =
        toTheEnd() < LowScheduleMicros ? RetryAfterFailureShortMicros : RetryAfterFailureLongMicros;
    return elapsed >= wait;
}

QCoro::Task<> Playlist::stimulus(qint64 tick) {
    if (m_ready != true || tick % FetchCheckEveryTicks != 0 || m_fetching || !fetchIsDue())
        co_return;
    const quint64 generation = m_generation;
    m_lastRequestAt = m_clock.monotonicMicros();
    if (!m_dayToRestore && m_dayToRequest > today() + MaxDaysAhead) {
        // Far enough ahead: a service that answers every day must not grow the store for ever.
        m_lastRequestResult = true;
        co_return;
    }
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
        m_lastRequestResult = result;
}

QCoro::Task<bool> Playlist::tryToAddFromApi() {
    if (!m_api.currentToken())
        co_return false;
    const quint64 generation = m_generation;
    const std::optional<qint64> restoring = m_dayToRestore;
    const qint64 day = restoring.value_or(m_dayToRequest);
    QVariant body;
    // Freeing a large answer's values would hold up the tick as long as reading them: the last
    // reference goes on a worker.
    const auto freeOnWorker = qScopeGuard([&body] {
        (void)QtConcurrent::run([doomed = std::move(body)]() mutable { doomed = QVariant(); });
    });
    try {
        body = (co_await m_api.devicePlaylist(day)).body;
    } catch (const HttpClientError &error) {
        if (error.status() == 403)
            m_setDeviceStatus(EDeviceStatus::needForActivation);
        qCDebug(lcPlaylist) << "schedule request for day" << day
                            << "failed:" << error.description();
        co_return false;
    }
    if (generation != m_generation) {
        qCDebug(lcPlaylist) << "schedule of day" << day << "arrived after a clear; dropped";
        co_return false;
    }
    if (body.typeId() != QMetaType::QVariantList)
        throw JsonError("the schedule answer is not a list");
    // Turning a large answer into slots, and writing the whole schedule out again, take long
    // enough to hold up the tick: both run on a worker.
    const std::shared_ptr<ReadDay> read =
        co_await QtConcurrent::run(readDay, body.toList(), today());
    if (read->error)
        throw JsonError(*read->error);
    if (generation != m_generation || read->items.isEmpty())
        co_return false;
    if (restoring) {
        if (!replaceDay(day, std::move(read->items)))
            co_return false;
        if (m_dayToRestore == restoring)
            m_dayToRestore.reset();
    } else {
        if (!addItems(std::move(read->items)))
            co_return false;
        m_dayToRequest += 1;
    }
    const QString text = co_await QtConcurrent::run(
        [](const QList<PlayListItem> &items) { return QString::fromUtf8(playListToJson(items)); },
        m_data);
    // A clear meanwhile removed the stored schedule; this one must not come back.
    if (generation == m_generation)
        store(text);
    co_return true;
}

bool Playlist::replaceDay(qint64 day, QList<PlayListItem> items) {
    if (!spansWholeDay(items))
        return false;
    // Only the answer's own day: what it holds of other days is not asked for here.
    items.removeIf([day](const PlayListItem &item) { return item.day != day; });
    removeItemsIf([day](const PlayListItem &item) { return item.day == day; });
    m_data.append(std::move(items));
    ++m_revision;
    dataSort();
    return true;
}

void Playlist::wallClockStepped(qint64 stepMicros) {
    if (stepMicros >= 0 || m_ready != true)
        return;
    // What was pruned lately and lies ahead again comes back at once; the fetch below makes
    // today whole again also where memory does not reach.
    const qint64 now = m_clock.nowMicros();
    QSet<QString> present;
    for (const PlayListItem &item : std::as_const(m_data))
        present.insert(item.id);
    QList<PlayListItem> back;
    for (const PlayListItem &item : std::as_const(m_pruned)) {
        if (item.end() >= now && !present.contains(item.id))
            back.append(item);
    }
    m_pruned.removeIf([now](const PlayListItem &item) { return item.end() >= now; });
    if (!back.isEmpty()) {
        m_data.append(back);
        ++m_revision;
        dataSort();
    }
    m_dayToRestore = today();
    // Due at the next check, whatever the cadence says: the slots of the present are missing.
    m_lastRequestAt.reset();
}

bool Playlist::add(const QVariantList &list) {
    return addItems(itemsFromList(list, today()));
}

bool Playlist::addItems(QList<PlayListItem> items) {
    if (!spansWholeDay(items))
        return false;
    m_data.append(std::move(items));
    ++m_revision;
    dataSort();
    return true;
}

void Playlist::dataSort() {
    // toTheEnd sorts once a second. The list is still in order while it has not changed since
    // it was last found so. Otherwise it is nearly always in order all the same (days arrive in
    // order, removals keep it), and the check is linear where the sort is not.
    if (m_sortedRevision == m_revision)
        return;
    if (!std::is_sorted(m_data.cbegin(), m_data.cend(), slotOrder)) {
        std::sort(m_data.begin(), m_data.end(), slotOrder);
        ++m_revision;
    }
    m_sortedRevision = m_revision;
}

qint64 Playlist::getDayPlaylistDuration(std::optional<qint64> day,
                                        std::optional<QList<PlayListItem>> dayList) {
    QList<PlayListItem> items;
    if (day) {
        for (const PlayListItem &item : std::as_const(m_data)) {
            if (item.day == *day)
                items.append(item);
        }
    } else if (dayList) {
        items = std::move(*dayList);
    }
    return spanMicros(items);
}

qint64 Playlist::toTheEnd() {
    dataSort();
    if (m_data.isEmpty())
        return 0;
    return m_data.constLast().end() - m_clock.nowMicros();
}

QList<qint64> Playlist::playlistDays() const {
    const qint64 now = today();
    QList<qint64> days;
    for (const PlayListItem &item : m_data) {
        if (item.day >= now && (days.isEmpty() || days.constLast() != item.day))
            days.append(item.day);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    return days;
}

void Playlist::clear() {
    setData({});
    m_dayToRequest = today();
    m_dayToRestore.reset();
    m_pruned.clear();
    unstore();
    m_lastRequestAt.reset();
    m_lastRequestResult.reset();
    ++m_generation;
}

QByteArray Playlist::toString() const {
    return playListToJson(m_data);
}
