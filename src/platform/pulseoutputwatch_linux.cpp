/*
 * Holds a PulseAudio connection on a thread of its own and turns the server's notices into one Qt
 * signal on the object's thread. Once the connection is ready it subscribes to server and sink
 * events. Each event, and the subscription's start, asks for the server info, whose default sink
 * name is queued across to takeDefaultSink. m_defaultSink is written only there, so it needs no
 * lock.
 */
#include "platform/pulseoutputwatch_linux.h"

#include "common/logging.h"

#include <pulse/pulseaudio.h>

PulseOutputWatch::PulseOutputWatch(QObject *parent)
    : QObject(parent) {
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop)
        return;
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "melodeck output watch");
    if (!m_context)
        return;
    // Callback and connection are set up before the loop's thread starts, so neither needs the
    // loop's lock. NOAUTOSPAWN keeps the watch from starting a server itself.
    pa_context_set_state_callback(m_context, &PulseOutputWatch::onContextState, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0) {
        qCInfo(lcAudio) << "no PulseAudio server to watch the default output on";
        pa_context_unref(m_context);
        m_context = nullptr;
    }
}

PulseOutputWatch::~PulseOutputWatch() {
    // Stopping joins the thread, so no callback runs while the context and the object are taken
    // down.
    if (m_loop)
        pa_threaded_mainloop_stop(m_loop);
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop)
        pa_threaded_mainloop_free(m_loop);
}

void PulseOutputWatch::onContextState(pa_context *context, void *self) {
    if (pa_context_get_state(context) != PA_CONTEXT_READY)
        return;
    auto *watch = static_cast<PulseOutputWatch *>(self);
    pa_context_set_subscribe_callback(
        context,
        [](pa_context *c, pa_subscription_event_type_t type, uint32_t index, void *data) {
            onEvent(c, int(type), index, data);
        },
        self);
    // Dropping the reference does not cancel the request.
    if (pa_operation *subscribe = pa_context_subscribe(
            context,
            pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr))
        pa_operation_unref(subscribe);
    watch->askForServerInfo();
}

void PulseOutputWatch::onEvent(pa_context *, int, quint32, void *self) {
    // A sink that comes or goes may change the default; the server's answer tells.
    static_cast<PulseOutputWatch *>(self)->askForServerInfo();
}

void PulseOutputWatch::askForServerInfo() {
    if (pa_operation *info =
            pa_context_get_server_info(m_context, &PulseOutputWatch::onServerInfo, this))
        pa_operation_unref(info);
}

void PulseOutputWatch::onServerInfo(pa_context *, const pa_server_info *info, void *self) {
    if (!info || !info->default_sink_name)
        return;
    // The info is valid only during this callback, so the name is copied before it crosses
    // threads.
    const QByteArray sink(info->default_sink_name);
    auto *watch = static_cast<PulseOutputWatch *>(self);
    QMetaObject::invokeMethod(
        watch, [watch, sink] { watch->takeDefaultSink(sink); }, Qt::QueuedConnection);
}

void PulseOutputWatch::takeDefaultSink(const QByteArray &sink) {
    if (sink == m_defaultSink)
        return;
    // The first answer is stored without a signal: hearing "a", "a", "b" signals once, for "b".
    const bool first = m_defaultSink.isEmpty();
    m_defaultSink = sink;
    if (!first)
        Q_EMIT defaultSinkChanged(sink);
}
