#pragma once

#include "services/playbackpolicy.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class AppState;

/// The operator's screen while the device is active: slot progress, play button, buffer,
/// volume, connection state and the hidden service sheet.
///
/// The view binds to the "frame" properties, which are read anew on every heartbeat flip and on
/// real changes, and notify only when something changed, so the view redraws at most that
/// often. The rings move on nearly every flip and notify on their own, so that the rest of the
/// view's bindings are not evaluated again for them. Every action of the screen is an invokable
/// here; the decisions about playback are the playback policy's, this model only forwards the
/// presses.
class HomeScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root view")
    Q_PROPERTY(bool active READ active NOTIFY frameChanged)
    Q_PROPERTY(double outerValue READ outerValue NOTIFY ringsChanged)
    Q_PROPERTY(double innerValue READ innerValue NOTIFY ringsChanged)
    Q_PROPERTY(bool playing READ playing NOTIFY frameChanged)
    Q_PROPERTY(bool playButtonVisible READ playButtonVisible NOTIFY frameChanged)
    /// The play button is drawn in the error colour (otherwise the primary colour) ...
    Q_PROPERTY(bool playButtonErrorColour READ playButtonErrorColour NOTIFY frameChanged)
    /// ... at this alpha of 255.
    Q_PROPERTY(int playButtonAlpha READ playButtonAlpha NOTIFY frameChanged)
    Q_PROPERTY(QString bufferDays READ bufferDays NOTIFY frameChanged)
    Q_PROPERTY(QString bufferTime READ bufferTime NOTIFY frameChanged)
    Q_PROPERTY(double volume READ volume NOTIFY frameChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY frameChanged)
    Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
    Q_PROPERTY(bool waitForBuffer READ waitForBuffer NOTIFY waitForBufferChanged)
    Q_PROPERTY(bool sheetOpen READ sheetOpen NOTIFY sheetChanged)
    /// "Очистить буфер" is drawn faint: a clear was running when the sheet opened.
    Q_PROPERTY(bool clearBufferDimmed READ clearBufferDimmed NOTIFY sheetChanged)
    Q_PROPERTY(Confirmation confirmation READ confirmation NOTIFY sheetChanged)
    Q_PROPERTY(QString confirmationTitle READ confirmationTitle NOTIFY sheetChanged)
    Q_PROPERTY(QString confirmationText READ confirmationText NOTIFY sheetChanged)

public:
    static constexpr qint64 BufferThreshold = PlaybackPolicy::BufferThreshold;
    static constexpr int FaintAlpha = 51;
    static constexpr int ButtonAlpha = 153;

    /// The confirmation open over the service sheet.
    enum class Confirmation { None, Playlist, Buffer };
    Q_ENUM(Confirmation)

    /// The two rings' fractions: the outer ring over the inner one.
    struct Rings {
        double outer = 1;
        double inner = 0;
        bool operator==(const Rings &) const = default;
    };
    struct PlayButton {
        bool visible = false;
        bool errorColour = true;
        int alpha = FaintAlpha;
        bool operator==(const PlayButton &) const = default;
    };

    /// Rings for a slot of which `remaining` (none without a slot) is left: the shrinking arc
    /// while `partToggle` is false, the growing one (hidden start) while it is true.
    static Rings rings(bool partToggle, std::optional<double> remaining);
    static PlayButton playButton(qint64 bufferMicros, bool playing);
    /// Every character but the last four replaced by "*".
    static QString maskToken(const QString &token);
    Q_INVOKABLE static QString volumeLabel(double value);

    /// `version` is the running version as the package information says now.
    HomeScreen(AppState &state, const QString &version, QObject *parent = nullptr);
    ~HomeScreen() override;

    bool active() const { return m_frame.active; }
    double outerValue() const { return m_rings.outer; }
    double innerValue() const { return m_rings.inner; }
    bool playing() const { return m_frame.playing; }
    bool playButtonVisible() const { return m_frame.button.visible; }
    bool playButtonErrorColour() const { return m_frame.button.errorColour; }
    int playButtonAlpha() const { return m_frame.button.alpha; }
    QString bufferDays() const { return m_frame.bufferDays; }
    QString bufferTime() const { return m_frame.bufferTime; }
    double volume() const { return m_frame.volume; }
    bool connected() const { return m_frame.connected; }
    QString versionText() const { return QStringLiteral("v: ") + m_version; }
    void setVersion(const QString &version);
    bool waitForBuffer() const;
    bool sheetOpen() const { return m_sheetOpen; }
    bool clearBufferDimmed() const { return m_clearBufferDimmed; }
    Confirmation confirmation() const { return m_confirmation; }
    QString confirmationTitle() const;
    QString confirmationText() const;

    /// Reads the frame anew; notifies when it changed.
    void refresh();

    Q_INVOKABLE void pressPlay();
    /// Single tap on the buffer read-out: the masked token to the debug log.
    Q_INVOKABLE void tapReadout();
    /// Double tap on the buffer read-out.
    Q_INVOKABLE void openServiceSheet();
    /// The sheet went away without a choice (tap outside, swipe down).
    Q_INVOKABLE void closeServiceSheet();
    Q_INVOKABLE void askClearPlaylist();
    Q_INVOKABLE void askClearBuffer();
    /// "ДА" (true) or "НЕТ" (false) in the open confirmation; closes it and the sheet.
    Q_INVOKABLE void answerConfirmation(bool yes);
    Q_INVOKABLE void setVolume(double value);

Q_SIGNALS:
    void frameChanged();
    void ringsChanged();
    void versionTextChanged();
    void waitForBufferChanged();
    void sheetChanged();

private:
    struct Frame {
        bool active = false;
        bool playing = false;
        PlayButton button;
        QString bufferDays;
        QString bufferTime;
        double volume = 0;
        bool connected = true;
        bool operator==(const Frame &) const = default;
    };

    Frame readFrame() const;
    Rings readRings() const;
    qint64 bufferMicros() const;
    void closeSheet();

    AppState &m_state;
    QString m_version;
    Frame m_frame;
    Rings m_rings;
    bool m_sheetOpen = false;
    bool m_clearBufferDimmed = false;
    Confirmation m_confirmation = Confirmation::None;
};
