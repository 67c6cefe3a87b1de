/*
 * Takes an activation code from typing to submission: edit() runs each change through the mask and
 * stores the result, press() validates it and starts a detached activation with the bare digits.
 * Validation messages stay hidden until the first press, and m_inFlight turns away further presses
 * until the running request ends.
 */
#include "screens/activationscreen.h"

#include "common/detachedtask.h"
#include "common/logging.h"
#include "services/device.h"
#include "services/messenger.h"

namespace {
void logFailure(const std::exception &error) {
    qCWarning(lcActivation) << "activation failed:" << error.what();
}
} // namespace

ActivationScreen::ActivationScreen(Device &device, Messenger &messenger, QObject *parent)
    : QObject(parent)
    , m_device(device)
    , m_messenger(messenger) {}

// Rebuilds the dashes from the digits alone, so typed, pasted or deleted dashes do not matter:
// 12345 becomes 1234-5. Any other character, or too many digits, rejects the whole edit.
QString ActivationScreen::applyMask(const QString &previous, const QString &edited) {
    QString digits;
    for (const QChar c : edited) {
        // isDigit() also accepts digits of other scripts; the bound keeps ASCII only.
        if (c.isDigit() && c.unicode() < 128)
            digits.append(c);
        else if (c != QLatin1Char('-'))
            return previous;
    }
    if (digits.size() > CodeDigits)
        return previous;
    QString masked;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && i % 4 == 0)
            masked.append(QLatin1Char('-'));
        masked.append(digits[i]);
    }
    return masked;
}

QString ActivationScreen::validate(const QString &text) {
    if (text.isEmpty())
        return tr("Введите код активации");
    // Masked text of 14 characters holds exactly 12 digits: three groups of four and two dashes.
    if (text.size() == 14)
        return {};
    return tr("Корректно введите код активации");
}

QString ActivationScreen::validationMessage() const {
    return m_neverSubmitted ? QString() : validate(m_code);
}

QString ActivationScreen::appVersion() const {
    return m_device.appVersion();
}

QString ActivationScreen::edit(const QString &edited) {
    const QString masked = applyMask(m_code, edited);
    if (masked != m_code) {
        m_code = masked;
        Q_EMIT codeChanged();
        if (!m_neverSubmitted)
            Q_EMIT validationChanged();
    }
    return m_code;
}

void ActivationScreen::press() {
    if (m_inFlight)
        return;
    m_neverSubmitted = false;
    Q_EMIT validationChanged();
    if (!validate(m_code).isEmpty())
        return;
    // Set before the start, because the coroutine runs at once until it first suspends and may
    // already clear the flag.
    setInFlight(true);
    QString digits;
    for (const QChar c : std::as_const(m_code)) {
        if (c.isDigit())
            digits.append(c);
    }
    startDetached(activate(digits), "activation");
}

QCoro::Task<> ActivationScreen::activate(QString digits) {
    // The screen goes away when the device becomes active, possibly before this ends.
    const QPointer<ActivationScreen> self(this);
    // Taken before the co_await, since members cannot be reached through a destroyed screen
    // afterwards; both objects must outlive the request.
    Device &device = m_device;
    Messenger &messenger = m_messenger;
    try {
        const ActivateResult result = co_await device.tryActivate(digits);
        if (result.kind != EActivateResult::done)
            messenger.addMessage(Message{EMessageUserType::snack, tr("Ошибка"), result.text});
    } catch (const std::exception &error) {
        logFailure(error);
    }
    if (self)
        self->setInFlight(false);
}

void ActivationScreen::setInFlight(bool inFlight) {
    if (inFlight == m_inFlight)
        return;
    m_inFlight = inFlight;
    Q_EMIT inFlightChanged();
}
