# Fails when a source file includes from a layer it may not reach: the layers point one way,
# src/app -> src/engine -> src/codecs, src/update beside the engine, and every layer may call
# src/platform, which reaches none of them. Only src/app knows QML.
# Run as: cmake -DSOURCE_DIR=<src> -P CheckLayers.cmake
set(allowed_platform platform)
set(allowed_codecs codecs platform)
set(allowed_engine engine codecs platform)
set(allowed_update update platform)
set(allowed_app app engine codecs update platform)

set(faults)
foreach(layer platform codecs engine update app)
    file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp ${SOURCE_DIR}/${layer}/*.mm)
    foreach(file ${files})
        file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
        file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
        foreach(line ${includes})
            if(line MATCHES "#[ \t]*include[ \t]*\"([a-z]+)/")
                list(FIND allowed_${layer} ${CMAKE_MATCH_1} found)
                if(found EQUAL -1)
                    list(APPEND faults "${name}: ${line}")
                endif()
            endif()
            if(NOT layer STREQUAL "app" AND line MATCHES "#[ \t]*include[ \t]*<(QtQuick|QtQml|QQml|QQuick)")
                list(APPEND faults "${name}: ${line}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Includes that reach a layer above:\n  ${text}")
endif()
