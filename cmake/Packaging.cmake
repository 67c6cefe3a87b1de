# Install rules and installers for the player: a .deb on Linux (CPack DEB), an NSIS installer
# on Windows (windeployqt + CPack NSIS). Included at the end of the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/NsisTask.cmake)

set(CPACK_PACKAGE_NAME "melodeck")
set(CPACK_PACKAGE_VENDOR "Melodeck")
set(CPACK_PACKAGE_CONTACT "Melodeck <support@melodeck.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Player of the Melodeck music broadcasting service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Melodeck")
set(CPACK_STRIP_FILES ON)

# Only the player goes into the packages: the local service and the tests have install rules of
# their own (component "Unspecified") and stay out.
install(TARGETS melodeck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT player)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};player;/")

if(UNIX AND NOT APPLE)
    set(MELODECK_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging/linux)
    install(FILES ${MELODECK_PACKAGING_DIR}/melodeck.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT player)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/images/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps
        RENAME melodeck.png COMPONENT player)
    # User units live under <prefix>/lib even where libraries go to lib/<multiarch>.
    install(FILES ${MELODECK_PACKAGING_DIR}/melodeck.service
        DESTINATION lib/systemd/user COMPONENT player)

    set(CPACK_GENERATOR DEB)
    # The unit starts /usr/bin/melodeck: the package always installs there.
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Loaded at run time, so dpkg-shlibdeps cannot see them: the QML modules the views import,
    # the platform plugins and SVG support (the same list as scripts/lib/packages.sh).
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-window, qml6-module-qtquick-layouts, qml6-module-qtqml-workerscript, \
qml6-module-qtquick-shapes, qml6-module-qtquick-dialogs, qt6-qpa-plugins, libqt6svg6")
    # The device token is kept by the Secret Service; sound goes through PulseAudio or PipeWire.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, pulseaudio | pipewire-pulse")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
        ${MELODECK_PACKAGING_DIR}/postinst ${MELODECK_PACKAGING_DIR}/prerm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

if(WIN32)
    # A GUI program: no console window next to the player.
    set_target_properties(melodeck PROPERTIES WIN32_EXECUTABLE ON)

    # Qt's DLLs, plugins (platform, TLS) and the QML modules the views
    # import, next to melodeck.exe in the install tree.
    if(TARGET Qt6::windeployqt)
        set(MELODECK_WINDEPLOYQT "$<TARGET_FILE:Qt6::windeployqt>")
    else()
        find_program(MELODECK_WINDEPLOYQT windeployqt
            HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}" "${QT6_INSTALL_PREFIX}/tools/Qt6/bin"
            REQUIRED)
    endif()
    install(CODE "
        execute_process(
            COMMAND \"${MELODECK_WINDEPLOYQT}\" --no-translations --no-system-d3d-compiler
                    --qmldir \"${PROJECT_SOURCE_DIR}/src/screens\"
                    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/melodeck.exe\"
            COMMAND_ERROR_IS_FATAL ANY)
        " COMPONENT player)

    # The MSVC runtime, so the installer does not depend on a separately installed redistributable.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_COMPONENT player)
    include(InstallRequiredSystemLibraries)

    set(CPACK_GENERATOR NSIS)
    set(CPACK_NSIS_PACKAGE_NAME "Melodeck")
    set(CPACK_NSIS_DISPLAY_NAME "Melodeck")
    set(CPACK_NSIS_INSTALLED_ICON_NAME "${CMAKE_INSTALL_BINDIR}\\\\melodeck.exe")
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY ${CMAKE_INSTALL_BINDIR})
    set(CPACK_PACKAGE_EXECUTABLES melodeck "Melodeck")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_MODIFY_PATH OFF)

    # The scheduled task: packaging/windows/melodeck-task.xml turned into NSIS lines that write
    # it (UTF-16, as schtasks expects) with the installed path, then register it.
    melodeck_write_task_nsis(${PROJECT_SOURCE_DIR}/packaging/windows/melodeck-task.xml
        ${PROJECT_BINARY_DIR}/packaging/melodeck-task-install.nsh)
    file(TO_NATIVE_PATH "${PROJECT_BINARY_DIR}/packaging/melodeck-task-install.nsh" MELODECK_TASK_NSH)
    set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!include \\\"${MELODECK_TASK_NSH}\\\"")
    set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
        "nsExec::ExecToLog '\\\"$SYSDIR\\\\schtasks.exe\\\" /Delete /TN \\\"Melodeck\\\" /F'\nPop $0")
endif()

include(CPack)
