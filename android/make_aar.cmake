# Packs an Android library archive (cmake -P):
#   CLASSES    a folder of compiled classes (android/zarn/*.class), which becomes classes.jar
#   LIBRARIES  libcmifare.so of each ABI, as ABI=PATH pairs with "|" between them; may be empty
#   WORK       a scratch folder; OUTPUT the archive
# beside this script's AndroidManifest.xml and proguard.txt, with the empty R.txt and res/ of a
# library that has no resources.
cmake_minimum_required(VERSION 3.18)
set(abis armeabi-v7a arm64-v8a x86 x86_64 riscv64)
set(root ${WORK}/root)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${root}/res)
file(TOUCH ${root}/R.txt)
get_filename_component(here ${CMAKE_SCRIPT_MODE_FILE} DIRECTORY)
file(COPY ${here}/AndroidManifest.xml ${here}/proguard.txt DESTINATION ${root})

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${root}/classes.jar --format=zip android
                WORKING_DIRECTORY ${CLASSES} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "classes.jar: the classes of ${CLASSES} could not be packed")
endif()

set(entries AndroidManifest.xml R.txt classes.jar proguard.txt res)
set(given)
string(REPLACE "|" ";" pairs "${LIBRARIES}")
foreach(pair IN LISTS pairs)
  if(NOT pair MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "\"${pair}\" is no ABI=PATH pair")
  endif()
  set(abi ${CMAKE_MATCH_1})
  set(library ${CMAKE_MATCH_2})
  if(NOT abi IN_LIST abis)
    message(FATAL_ERROR "${abi} is no Android ABI (${abis})")
  endif()
  if(abi IN_LIST given)
    message(FATAL_ERROR "${abi} is given twice")
  endif()
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "${abi}: no library at ${library}")
  endif()
  list(APPEND given ${abi})
  configure_file(${library} ${root}/jni/${abi}/libcmifare.so COPYONLY)
  list(APPEND entries jni)
endforeach()
list(REMOVE_DUPLICATES entries)

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip ${entries}
                WORKING_DIRECTORY ${root} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OUTPUT} could not be packed")
endif()
