# Corrects the Turtle files the framework's LV2 helper writes into the bundle,
# so that the bundle passes lv2_validate. Run after the helper, as a script:
#
#   cmake -DBUNDLE=<dir> -DRAW_COPY=<dir> -DPLUGIN_URI=<uri> -P Lv2ManifestFixes.cmake
#
# The helper's own files are first copied to RAW_COPY, which the LV2 tests read.
# Every correction replaces one exact piece of the helper's text, found exactly
# once; when a framework update writes anything else, the build stops here and
# says which piece is gone, rather than shipping a bundle corrected by guess.
# Each correction keeps what hosts read: URI, name, class, ports, UI and state.

foreach(argument BUNDLE RAW_COPY PLUGIN_URI)
    if(NOT DEFINED ${argument})
        message(FATAL_ERROR "Lv2ManifestFixes.cmake: ${argument} is not set")
    endif()
endforeach()

set(_turtle_files manifest.ttl dsp.ttl ui.ttl)

# (file, what the helper writes, what the bundle gets, why) for each correction.
set(_fix_count 0)
macro(_lv2_fix file from to why)
    math(EXPR _fix_count "${_fix_count} + 1")
    set(_fix_${_fix_count}_file "${file}")
    set(_fix_${_fix_count}_from "${from}")
    set(_fix_${_fix_count}_to "${to}")
    set(_fix_${_fix_count}_why "${why}")
endmacro()

set(_tab "\t")
set(_program_property "<${PLUGIN_URI}:Program>")

# The author's name and the release belong to a doap:Project; the plug-in is one.
_lv2_fix(dsp.ttl
    "${_tab}a lv2:InstrumentPlugin ;\n"
    "${_tab}a lv2:InstrumentPlugin , doap:Project ;\n"
    "doap:maintainer and doap:release need a doap:Project")

# The vendor has no web site or address to give; empty links resolve to the
# file itself, which hosts then show as the author's address.
_lv2_fix(dsp.ttl
    "${_tab}${_tab}foaf:homepage <> ;\n${_tab}${_tab}foaf:mbox <> ;\n"
    ""
    "empty author links")

# noUserResize is a feature the editor declares, not extension data.
_lv2_fix(ui.ttl
    "${_tab}${_tab}opts:interface ,\n${_tab}${_tab}ui:noUserResize ,\n${_tab}${_tab}ui:resize ;\n"
    "${_tab}${_tab}opts:interface ,\n${_tab}${_tab}ui:resize ;\n"
    "ui:noUserResize listed as lv2:extensionData")

# opts:interface is extension data (listed as such above), not a feature.
_lv2_fix(ui.ttl
    "${_tab}lv2:optionalFeature\n${_tab}${_tab}ui:noUserResize ,\n${_tab}${_tab}opts:interface ,\n${_tab}${_tab}opts:options ;\n"
    "${_tab}lv2:optionalFeature\n${_tab}${_tab}ui:noUserResize ,\n${_tab}${_tab}opts:options ;\n"
    "opts:interface listed as lv2:optionalFeature")

# The one program has no name; its preset is listed by hosts, so it gets one.
_lv2_fix(manifest.ttl
    "${_tab}rdfs:label \"\" ;\n"
    "${_tab}rdfs:label \"Default\" ;\n"
    "the preset's empty label")

# The preset's state names the program by a property of the plug-in's own,
# which the bundle must define and label.
_lv2_fix(manifest.ttl
    "${_tab}state:state [ ${_program_property} \"0\"^^xsd:int ; ] .\n"
    "${_tab}state:state [ ${_program_property} \"0\"^^xsd:int ; ] .\n\n${_program_property}\n${_tab}a <http://www.w3.org/1999/02/22-rdf-syntax-ns#Property> ;\n${_tab}rdfs:label \"Program\" ;\n${_tab}rdfs:comment \"The index of the plug-in's program a preset selects.\" ;\n${_tab}rdfs:range xsd:int .\n"
    "the preset's state property is undefined")

file(MAKE_DIRECTORY "${RAW_COPY}")
foreach(name IN LISTS _turtle_files)
    if(NOT EXISTS "${BUNDLE}/${name}")
        message(FATAL_ERROR "Lv2ManifestFixes.cmake: the LV2 helper wrote no ${name} in ${BUNDLE}")
    endif()
    file(COPY "${BUNDLE}/${name}" DESTINATION "${RAW_COPY}")
    file(READ "${BUNDLE}/${name}" _text_${name})
endforeach()

foreach(index RANGE 1 ${_fix_count})
    set(name "${_fix_${index}_file}")
    set(from "${_fix_${index}_from}")
    string(LENGTH "${_text_${name}}" before)
    string(REPLACE "${from}" "" without "${_text_${name}}")
    string(LENGTH "${without}" after)
    string(LENGTH "${from}" length)
    math(EXPR occurrences "(${before} - ${after}) / ${length}")
    if(NOT occurrences EQUAL 1)
        message(FATAL_ERROR
            "Lv2ManifestFixes.cmake: the framework's ${name} no longer reads as expected "
            "(${_fix_${index}_why}: the text below is there ${occurrences} times, not once). "
            "Check what the new framework writes and update this script.\n${from}")
    endif()
    string(REPLACE "${from}" "${_fix_${index}_to}" _text_${name} "${_text_${name}}")
endforeach()

foreach(name IN LISTS _turtle_files)
    file(WRITE "${BUNDLE}/${name}" "${_text_${name}}")
endforeach()
