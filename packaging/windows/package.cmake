# The Windows package: one folder that runs where it is unpacked (KZM_BCI_TOOLS.exe with Qt's
# DLLs and plugins, the MinGW runtime, lsl.dll, a short README and the licence), packed as a zip,
# and, where NSIS's makensis is found, an installer with a Start-menu entry and an uninstaller.
#   cpack --config build-windows/CPackConfig.cmake -B build-windows/packages
install(TARGETS KZM_BCI_TOOLS RUNTIME DESTINATION .)
foreach(entry ${KZM_WINDOWS_RUNTIME_FILES})
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 source)
    get_filename_component(folder "${name}" DIRECTORY)
    if(folder STREQUAL "")
        set(folder .)
    endif()
    install(FILES "${source}" DESTINATION "${folder}")
endforeach()
if(EXISTS "${KZM_LIBLSL}")
    install(FILES "${KZM_LIBLSL}" DESTINATION . RENAME lsl.dll)
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/windows/README.txt.in"
               "${CMAKE_CURRENT_BINARY_DIR}/README.txt" @ONLY NEWLINE_STYLE CRLF)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/README.txt" DESTINATION .)
# Windows line ends, for Notepad.
file(READ "${CMAKE_SOURCE_DIR}/LICENSE" licence)
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt" "${licence}")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt" DESTINATION .)

set(CPACK_PACKAGE_NAME "KZM_BCI_TOOLS")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Kazmira")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "BCI lab hub: WebSocket relay for device apps, LSL streams of their data")
set(CPACK_PACKAGE_FILE_NAME "KZM_BCI_TOOLS-${PROJECT_VERSION}-windows-x64")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt")
set(CPACK_STRIP_FILES ON)
# The zip holds one folder, named as the file.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_GENERATOR ZIP)

find_program(KZM_MAKENSIS makensis)
if(KZM_MAKENSIS)
    list(APPEND CPACK_GENERATOR NSIS)
    set(CPACK_NSIS_EXECUTABLE "${KZM_MAKENSIS}")
    # A 64-bit installer for a 64-bit program: installs under "Program Files", not
    # "Program Files (x86)", and runs where no 32-bit Windows layer is (Wine without wine32).
    set(CPACK_NSIS_DEFINES "Target amd64-unicode")
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
    set(CPACK_PACKAGE_INSTALL_DIRECTORY "KZM_BCI_TOOLS")
    set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "KZM_BCI_TOOLS")
    set(CPACK_NSIS_PACKAGE_NAME "KZM_BCI_TOOLS ${PROJECT_VERSION}")
    set(CPACK_NSIS_DISPLAY_NAME "KZM_BCI_TOOLS ${PROJECT_VERSION}")
    # Start-menu entry for the executable (in the installation's top folder), and the
    # uninstaller's entry beside it; Apps & features lists it with the icon.
    set(CPACK_PACKAGE_EXECUTABLES "KZM_BCI_TOOLS" "KZM_BCI_TOOLS")
    set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
    set(CPACK_NSIS_INSTALLED_ICON_NAME "KZM_BCI_TOOLS.exe")
    set(CPACK_NSIS_MUI_ICON "${CMAKE_SOURCE_DIR}/packaging/windows/kzm-bci-tools.ico")
    set(CPACK_NSIS_MUI_UNIICON "${CMAKE_SOURCE_DIR}/packaging/windows/kzm-bci-tools.ico")
    set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
    set(CPACK_NSIS_MODIFY_PATH OFF)
    set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
    # Start-menu folder and uninstaller remove what the installer made; recordings and logs
    # in the data folder (%LOCALAPPDATA%\KZM_BCI_TOOLS) are the lab's and stay.
endif()
include(CPack)
