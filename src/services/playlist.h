#pragma once

#include "env/playlistitem.h"
#include "services/device.h"

#include <QCoroTask>
#include <QList>
#include <QThreadPool>
#include <QVariantList>

#include <functional>
#include <optional>

class Api;
class Clock;
class QSettings;

/// The schedule store: today's and the following days' slots, restored at start, fetched from
/// the service one day per request, and written back after every accepted day.
class Playlist {
public:
    using StatusCallback = std::function<void(EDeviceStatus)>;

    /// Preferences key of the stored schedule.
    static constexpr auto StoreKey = "playlist";
    static constexpr qint64 FetchCheckEveryTicks = 100;
    static constexpr qint64 RetryAfterSuccessMicros = 5'000'000;
    static constexpr qint64 RetryAfterFailureShortMicros = 900'000'000;
    static constexpr qint64 RetryAfterFailureLongMicros = 7'200'000'000;
    static constexpr qint64 LowScheduleMicros = 14'400'000'000;
    static constexpr qint64 CompleteDayHours = 23;
    /// The furthest day fetched, counted from today. Beyond it the store waits as after a
    /// successful fetch, and goes on once the days have caught up.
    static constexpr qint64 MaxDaysAhead = 31;
    /// How long pruned slots are kept in memory, to come back after a step back of the clock.
    static constexpr qint64 PrunedKeptMicros = 86'400'000'000;

    Playlist(Api &api, QSettings &preferences, const Clock &clock, StatusCallback setDeviceStatus);

    /// The schedule, ascending by day, then by dayMS. Read in place by the other components.
    const QList<PlayListItem> &data() const { return m_data; }
    /// Changes with every change of the schedule (add, clear, pruning, restoring, sorting): a
    /// result computed from `data()` holds while the revision is the one it was computed at.
    quint64 revision() const { return m_revision; }
    /// The day that the next fetch asks for.
    qint64 dayToRequest() const { return m_dayToRequest; }
    /// Outcome of the last `init`; unset before the first.
    std::optional<bool> ready() const { return m_ready; }
    /// When the last fetch was started, on the monotonic clock.
    std::optional<qint64> lastRequestAt() const { return m_lastRequestAt; }
    /// Outcome of the last fetch that completed with a result.
    std::optional<bool> lastRequestResult() const { return m_lastRequestResult; }

    /// Removes the slots that ended before `now` (a slot ending exactly now stays); returns how
    /// many went. The stored copy loses them at its next write.
    qsizetype pruneEnded(qint64 now);

    /// Restores the stored schedule, drops past days and everything from the first incomplete
    /// day on. False when the preferences store fails.
    bool init();
    /// Replaces `data` by the items of a JSON text; throws JsonError when it cannot be read.
    void fillFromString(const QString &text);
    /// Per-tick entry: considers a fetch once every 100 ticks; none while `dayToRequest` lies
    /// more than MaxDaysAhead days after today.
    QCoro::Task<> stimulus(qint64 tick);
    /// Fetches and adds the day `dayToRequest`. False for no token, an HTTP-client failure, an
    /// empty or incomplete day. Other errors (a body of the wrong shape) throw.
    QCoro::Task<bool> tryToAddFromApi();
    /// Waits until the stored copy has taken every change made so far (the writes run on a
    /// worker, in order).
    void waitForStored();
    /// Adds one day's schedule (decoded JSON list) when it spans at least 23 hours.
    bool add(const QVariantList &list);
    void dataSort();
    /// Span of the items of `day` in `data`, else of `dayList`; zero for none.
    qint64 getDayPlaylistDuration(std::optional<qint64> day = std::nullopt,
                                  std::optional<QList<PlayListItem>> dayList = std::nullopt);
    /// Schedule remaining from now: end of the last slot minus now; zero when empty.
    qint64 toTheEnd();
    /// Distinct days in `data` from today on, ascending.
    QList<qint64> playlistDays() const;
    /// Forgets the schedule; the next check fetches today at once.
    void clear();
    /// The wall clock was stepped by `stepMicros`. After a step back, slots that were pruned as
    /// ended lie ahead again: those pruned in the last day come back at once, and today is
    /// fetched again at the next check and replaces what is left of it; then fetching goes on
    /// with `dayToRequest`.
    void wallClockStepped(qint64 stepMicros);
    /// The day that is to be fetched again after a step back of the wall clock, if any.
    std::optional<qint64> dayToRestore() const { return m_dayToRestore; }
    /// The stored form: compact JSON array of all items.
    QByteArray toString() const;

    bool isFetching() const { return m_fetching; }

    /// For tests and benchmarks: places the last fetch at `lastRequestAt` with its result, as
    /// if it had happened then.
    void setRequestHistoryForTest(std::optional<qint64> lastRequestAt,
                                  std::optional<bool> lastRequestResult) {
        m_lastRequestAt = lastRequestAt;
        m_lastRequestResult = lastRequestResult;
    }

private:
    bool fetchIsDue();
    /// Adds the items of a day's answer when they span at least 23 hours.
    bool addItems(QList<PlayListItem> items);
    /// Puts the items of a day's answer in the place of that day when they span at least 23
    /// hours; items of other days in the answer are left out.
    bool replaceDay(qint64 day, QList<PlayListItem> items);
    qint64 today() const;
    /// Writes the stored copy, or removes it, on the store's worker.
    void store(const QString &text);
    void unstore();
    void setData(QList<PlayListItem> items);
    template <typename Predicate> void removeItemsIf(Predicate predicate);

    Api &m_api;
    QSettings &m_preferences;
    const Clock &m_clock;
    StatusCallback m_setDeviceStatus;
    QList<PlayListItem> m_data;
    quint64 m_revision = 0;
    qint64 m_dayToRequest;
    std::optional<bool> m_ready;
    std::optional<qint64> m_lastRequestAt;
    std::optional<bool> m_lastRequestResult;
    std::optional<qint64> m_dayToRestore;
    /// Slots pruned as ended within the last `PrunedKeptMicros`, latest last.
    QList<PlayListItem> m_pruned;
    bool m_fetching = false;
    /// Advanced by clear(): a fetch started before it must not add its day afterwards.
    quint64 m_generation = 0;
    /// The revision at which dataSort last found `data` in order.
    std::optional<quint64> m_sortedRevision;
    /// Writes the stored copy: writing a large schedule takes long enough to hold up the tick.
    /// One thread, so that the writes land in the order they were made; it is the last member,
    /// so it finishes them before the rest goes.
    QThreadPool m_storeWriter;
};
