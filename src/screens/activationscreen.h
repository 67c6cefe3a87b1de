#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class Device;
class Messenger;

/// The activation screen's logic: the masked code field, its validation and the button.
class ActivationScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the root view")
    Q_PROPERTY(QString code READ code NOTIFY codeChanged)
    /// The message below the field; empty when none is shown.
    Q_PROPERTY(QString validationMessage READ validationMessage NOTIFY validationChanged)
    Q_PROPERTY(bool neverSubmitted READ neverSubmitted NOTIFY validationChanged)
    Q_PROPERTY(bool inFlight READ inFlight NOTIFY inFlightChanged)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

public:
    static constexpr auto Mask = "####-####-####";
    static constexpr int CodeDigits = 12;

    ActivationScreen(Device &device, Messenger &messenger, QObject *parent = nullptr);

    /// What the field shows after an edit turned `previous` into `edited`: only digits are
    /// taken (anything else refuses the edit), at most twelve, a "-" after every fourth digit
    /// that has a digit after it.
    static QString applyMask(const QString &previous, const QString &edited);
    /// The message for a field text: empty when it is a whole code.
    static QString validate(const QString &text);

    QString code() const { return m_code; }
    QString validationMessage() const;
    bool neverSubmitted() const { return m_neverSubmitted; }
    bool inFlight() const { return m_inFlight; }
    QString appVersion() const;

    /// The field was edited to `edited`; returns the text the field must show.
    Q_INVOKABLE QString edit(const QString &edited);
    /// The button "Активировать устройство".
    Q_INVOKABLE void press();

Q_SIGNALS:
    void codeChanged();
    void validationChanged();
    void inFlightChanged();

private:
    QCoro::Task<> activate(QString digits);
    void setInFlight(bool inFlight);

    Device &m_device;
    Messenger &m_messenger;
    QString m_code;
    bool m_neverSubmitted = true;
    bool m_inFlight = false;
};
