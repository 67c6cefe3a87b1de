#pragma once

#include <QByteArray>
#include <QObject>

struct pa_context;
struct pa_server_info;
struct pa_threaded_mainloop;

/// Tells which sink the PulseAudio server plays to by default, and when that changes: the
/// operator picked another output, or the one in use went away and the server chose anew.
///
/// The audio player plays again from the clock's position when told, and so moves to the new
/// default sink. Without a server the watch stays silent.
class PulseOutputWatch final : public QObject {
    Q_OBJECT

public:
    explicit PulseOutputWatch(QObject *parent = nullptr);
    ~PulseOutputWatch() override;

    /// The server's default sink as last heard; empty before the first answer.
    QByteArray defaultSink() const { return m_defaultSink; }

Q_SIGNALS:
    /// The default sink is now `sink` (a PulseAudio sink name).
    void defaultSinkChanged(const QByteArray &sink);

private:
    // PulseAudio's callbacks run on its own thread; they hand the name over to this thread.
    static void onContextState(pa_context *context, void *self);
    static void onEvent(pa_context *context, int type, quint32 index, void *self);
    static void onServerInfo(pa_context *context, const pa_server_info *info, void *self);
    void askForServerInfo();
    void takeDefaultSink(const QByteArray &sink);

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    QByteArray m_defaultSink;
};
