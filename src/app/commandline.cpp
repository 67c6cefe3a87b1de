/*
 * Turns the argument list into either a checked service URL or an exit code with a message,
 * leaving the printing and exiting to the caller. The checks run in order: syntax, help, version,
 * URL; the first that applies decides.
 */
#include "app/commandline.h"

#include "api/api.h"
#include "buildconfig.h"

#include <QCommandLineParser>

CommandLine CommandLine::parse(const QStringList &arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Melodeck player: plays the music schedule of this device, in step with the clock."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption serviceUrl(
        QStringLiteral("service-url"),
        QStringLiteral("Base URL of the music service (https; http only on a loopback host)."),
        QStringLiteral("URL"), QStringLiteral(MELODECK_SERVICE_URL));
    parser.addOption(serviceUrl);

    CommandLine result;
    // QCommandLineParser::parse only reports, where process() would print and exit by itself. Help
    // and version therefore have to be tested by hand below.
    if (!parser.parse(arguments)) {
        result.exitCode = 2;
        result.message = parser.errorText() + QLatin1Char('\n');
        return result;
    }
    if (parser.isSet(helpOption)) {
        result.exitCode = 0;
        result.message = parser.helpText();
        return result;
    }
    if (parser.isSet(versionOption)) {
        result.exitCode = 0;
        result.message = QStringLiteral("melodeck " MELODECK_VERSION "\n");
        return result;
    }
    try {
        // The built-in default passes through the same check as a URL given by the user. When it
        // throws, serviceUrl stays empty and the exit code is 2.
        result.serviceUrl = Api::checkedBaseUrl(parser.value(serviceUrl));
    } catch (const std::exception &error) {
        result.exitCode = 2;
        result.message = QString::fromUtf8(error.what()) + QLatin1Char('\n');
    }
    return result;
}
