# Where "cmake --install" puts the plug-ins and the tools.
#
#   cmake --install build                   per user: ~/.vst3, ~/.lv2, ~/.local/bin
#   cmake --install build --prefix /usr     system: /usr/lib/vst3, /usr/lib/lv2, /usr/bin
#
# The switch is the install prefix. Its default is "~", which stands for the
# per-user folders with HOME read when the install runs (so "HOME=/tmp/x cmake
# --install build" installs into /tmp/x); any real prefix gives the system
# layout under it. DESTDIR is honoured in both, which is how the package is
# staged. "install-plugins" copies only the two bundles, per user.

set(MARLUNE_PER_USER_PREFIX "~")
# A build folder configured before there were install rules holds CMake's own
# default, which nobody chose; it takes ours once, like a new one.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT
   OR (NOT DEFINED MARLUNE_INSTALL_PREFIX_SETTLED AND CMAKE_INSTALL_PREFIX STREQUAL "/usr/local"))
    # A string, not a path: CMake would expand "~" in a path when configuring.
    set(CMAKE_INSTALL_PREFIX "${MARLUNE_PER_USER_PREFIX}" CACHE STRING
        "Install prefix: ~ for the per-user folders, or a system prefix such as /usr" FORCE)
endif()
set(MARLUNE_INSTALL_PREFIX_SETTLED ON CACHE INTERNAL "")

# Runs first at install time, for every component: picks the layout.
install(CODE "set(_marlune_per_user_prefix [[${MARLUNE_PER_USER_PREFIX}]])" ALL_COMPONENTS)
install(CODE [[
    if(CMAKE_INSTALL_PREFIX STREQUAL _marlune_per_user_prefix)
        if("$ENV{HOME}" STREQUAL "")
            message(FATAL_ERROR "HOME is not set, so there is no per-user folder to install into. "
                                "Set HOME, or give a system prefix: cmake --install build --prefix /usr")
        endif()
        set(CMAKE_INSTALL_PREFIX "$ENV{HOME}")
        set(MARLUNE_VST3_SUBDIR ".vst3")
        set(MARLUNE_LV2_SUBDIR ".lv2")
        set(MARLUNE_BIN_SUBDIR ".local/bin")
        set(MARLUNE_DOC_SUBDIR ".local/share/doc/marlune-orvane")
    else()
        set(MARLUNE_VST3_SUBDIR "lib/vst3")
        set(MARLUNE_LV2_SUBDIR "lib/lv2")
        set(MARLUNE_BIN_SUBDIR "bin")
        set(MARLUNE_DOC_SUBDIR "share/doc/marlune-orvane")
    endif()
    message(STATUS "Installing into ${CMAKE_INSTALL_PREFIX}")
]] ALL_COMPONENTS)

# Each bundle is a folder that hosts find by name. Its data files are copied
# as they are; its library goes through install(TARGETS), so that "--strip"
# and the package strip it. Destinations are read when the install runs.
get_target_property(_marlune_product MarluneOrvane JUCE_PRODUCT_NAME)

function(marlune_install_bundle format_target layout_variable bundle_name)
    get_target_property(bundle ${format_target} JUCE_PLUGIN_ARTEFACT_FILE)
    get_target_property(library_dir ${format_target} LIBRARY_OUTPUT_DIRECTORY)
    string(LENGTH "${bundle}" bundle_length)
    string(SUBSTRING "${library_dir}" ${bundle_length} -1 library_in_bundle)

    install(DIRECTORY "${bundle}"
        DESTINATION "\${${layout_variable}}"
        USE_SOURCE_PERMISSIONS
        COMPONENT plugins
        PATTERN "*.so" EXCLUDE)
    install(TARGETS ${format_target}
        LIBRARY DESTINATION "\${${layout_variable}}/${bundle_name}${library_in_bundle}"
        COMPONENT plugins)
endfunction()

marlune_install_bundle(MarluneOrvane_VST3 MARLUNE_VST3_SUBDIR "${_marlune_product}.vst3")
if(MARLUNE_BUILD_LV2)
    marlune_install_bundle(MarluneOrvane_LV2 MARLUNE_LV2_SUBDIR "${_marlune_product}.lv2")
endif()

install(TARGETS marlune-service marlune-render
    RUNTIME DESTINATION "\${MARLUNE_BIN_SUBDIR}"
    COMPONENT tools)

set(MARLUNE_INSTALL_TEXT "${CMAKE_BINARY_DIR}/INSTALL.txt")
configure_file("${CMAKE_SOURCE_DIR}/resources/INSTALL.txt.in" "${MARLUNE_INSTALL_TEXT}" @ONLY)
install(FILES "${MARLUNE_INSTALL_TEXT}"
    DESTINATION "\${MARLUNE_DOC_SUBDIR}"
    COMPONENT docs)
# marlune-render plays it when given no MIDI file.
install(FILES "${CMAKE_SOURCE_DIR}/examples/orvane-example.mid"
    DESTINATION "\${MARLUNE_DOC_SUBDIR}/examples"
    COMPONENT docs)

# The per-user copy of the two bundles alone, through the same rules.
# install-vst3 is its old name, from before there was an LV2 bundle.
set(_marlune_plugin_targets MarluneOrvane_VST3)
if(MARLUNE_BUILD_LV2)
    list(APPEND _marlune_plugin_targets MarluneOrvane_LV2)
endif()
add_custom_target(install-plugins
    COMMAND "${CMAKE_COMMAND}" "-DCMAKE_INSTALL_PREFIX=${MARLUNE_PER_USER_PREFIX}"
            -DCMAKE_INSTALL_COMPONENT=plugins -P "${CMAKE_BINARY_DIR}/cmake_install.cmake"
    DEPENDS ${_marlune_plugin_targets}
    COMMENT "Copying the plug-in bundles into ~/.vst3 and ~/.lv2"
    VERBATIM)
add_custom_target(install-vst3 DEPENDS install-plugins)
