# The hub built for Windows x64 with MinGW-w64 on Debian (cmake/mingw-w64.cmake as the toolchain)
# against the toolkit that scripts/windows-toolkit builds: Qt, Qt WebSockets, static
# libqrencode and lsl.dll in one prefix.
set(KZM_WINDOWS_TOOLKIT "" CACHE PATH
    "Prefix of the Windows toolkit (scripts/windows-toolkit --print-prefix)")
if(KZM_WINDOWS_TOOLKIT STREQUAL "" AND CMAKE_PREFIX_PATH)
    list(GET CMAKE_PREFIX_PATH 0 KZM_WINDOWS_TOOLKIT)
endif()
if(NOT EXISTS "${KZM_WINDOWS_TOOLKIT}/lib/cmake/Qt6")
    message(FATAL_ERROR "no Windows Qt at KZM_WINDOWS_TOOLKIT='${KZM_WINDOWS_TOOLKIT}': "
                        "run scripts/windows-toolkit and pass its prefix")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${KZM_WINDOWS_TOOLKIT}")

if(CMAKE_CROSSCOMPILING)
    # Qt for Windows uses Debian's own Qt (same version) for moc and the other build tools.
    set(QT_HOST_PATH "/usr" CACHE PATH "Host Qt for the build tools")
    set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake" CACHE PATH "")
    if(NOT EXISTS "${QT_HOST_PATH_CMAKE_DIR}/Qt6CoreTools")
        set(QT_HOST_PATH_CMAKE_DIR "/usr/lib/x86_64-linux-gnu/cmake" CACHE PATH "" FORCE)
    endif()
    # The test runners run under Wine, in the build's own Wine prefix.
    if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run")
    endif()
    set(KZM_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
        "Wine prefix the tests run the Windows programs in")
endif()

# libqrencode, static: no pkg-config for the cross-build, the same target name as on Linux.
find_path(KZM_QRENCODE_INCLUDE_DIR qrencode.h PATHS "${KZM_WINDOWS_TOOLKIT}/include"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_library(KZM_QRENCODE_LIBRARY NAMES libqrencode.a qrencode
             PATHS "${KZM_WINDOWS_TOOLKIT}/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT KZM_QRENCODE_INCLUDE_DIR OR NOT KZM_QRENCODE_LIBRARY)
    message(FATAL_ERROR "no static libqrencode in ${KZM_WINDOWS_TOOLKIT}")
endif()
add_library(PkgConfig::QRENCODE STATIC IMPORTED)
set_target_properties(PkgConfig::QRENCODE PROPERTIES
    IMPORTED_LOCATION "${KZM_QRENCODE_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${KZM_QRENCODE_INCLUDE_DIR}")

# What a Windows executable of the hub needs beside it: Qt's DLLs and plugins, the MinGW runtime
# and lsl.dll (placed by the kzm_liblsl target). Plugins sit in folders beside the executable,
# where Qt looks for them without a qt.conf.
set(KZM_WINDOWS_QT_DLLS Core Gui Widgets Network WebSockets)
set(KZM_WINDOWS_PLUGINS platforms/qwindows.dll platforms/qoffscreen.dll
    platforms/qminimal.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll
    tls/qcertonlybackend.dll)
set(KZM_WINDOWS_RUNTIME "")
foreach(module ${KZM_WINDOWS_QT_DLLS})
    list(APPEND KZM_WINDOWS_RUNTIME "${KZM_WINDOWS_TOOLKIT}/bin/Qt6${module}.dll")
endforeach()
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    list(APPEND KZM_WINDOWS_RUNTIME "${KZM_WINDOWS_TOOLKIT}/mingw-runtime/${dll}")
endforeach()
set(KZM_WINDOWS_RUNTIME_FILES "")   # name in the executable's folder -> source
foreach(file ${KZM_WINDOWS_RUNTIME})
    get_filename_component(name "${file}" NAME)
    list(APPEND KZM_WINDOWS_RUNTIME_FILES "${name}=${file}")
endforeach()
foreach(plugin ${KZM_WINDOWS_PLUGINS})
    if(EXISTS "${KZM_WINDOWS_TOOLKIT}/plugins/${plugin}")
        list(APPEND KZM_WINDOWS_RUNTIME_FILES "${plugin}=${KZM_WINDOWS_TOOLKIT}/plugins/${plugin}")
    endif()
endforeach()
if(KZM_BUILD_TESTS)
    set(KZM_WINDOWS_TEST_RUNTIME "Qt6Test.dll=${KZM_WINDOWS_TOOLKIT}/bin/Qt6Test.dll")
endif()

# kzm_windows_runtime: copies them into the build's bin/ folder, beside the executables, and
# writes bin/windows-runtime.txt, the list the tests copy beside a hub of their own.
function(kzm_add_windows_runtime)
    set(commands "")
    set(names "")
    foreach(entry ${KZM_WINDOWS_RUNTIME_FILES} ${KZM_WINDOWS_TEST_RUNTIME})
        string(REPLACE "=" ";" parts "${entry}")
        list(GET parts 0 name)
        list(GET parts 1 source)
        if(NOT EXISTS "${source}")
            message(FATAL_ERROR "the Windows toolkit has no ${source}")
        endif()
        get_filename_component(folder "${name}" DIRECTORY)
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E make_directory
             "${CMAKE_BINARY_DIR}/bin/${folder}")
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${source}"
             "${CMAKE_BINARY_DIR}/bin/${name}")
    endforeach()
    foreach(entry ${KZM_WINDOWS_RUNTIME_FILES})
        string(REPLACE "=" ";" parts "${entry}")
        list(GET parts 0 name)
        string(APPEND names "${name}\n")
    endforeach()
    file(WRITE "${CMAKE_BINARY_DIR}/windows-runtime.txt.new" "${names}")
    configure_file("${CMAKE_BINARY_DIR}/windows-runtime.txt.new"
                   "${CMAKE_BINARY_DIR}/bin/windows-runtime.txt" COPYONLY)
    add_custom_target(kzm_windows_runtime ALL ${commands}
        COMMENT "Placing Qt's DLLs and plugins and the MinGW runtime beside the executables")
endfunction()
