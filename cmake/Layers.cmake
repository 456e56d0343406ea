# The layers of Quillmere and the only arrows between them. A layer's sources
# are compiled with an include root of its own that holds links to the
# folders it may use and to nothing else, so an include that points up or
# sideways does not build ("No such file or directory"), and each layer is a
# static library linked only to the layers below it.
#
#   base      plain vocabulary: texts, numbers, the Form seen by routines, the busy pump
#   platform  the operating-system services and the libraries standing in for them
#   common    the text routines and the program-wide state the subsystems share
#   http, script                     the web request routine; the regex and JSON objects
#   resolve (http, script), download the share-link resolver; the download command
#   ui (resolve, download)           what the window does, for either toolkit
#   app (ui), cli                    the front ends: the windows (Qt, native), the CLI
set(QUILLMERE_LAYERS base platform common http script resolve download ui app cli)
set(QUILLMERE_USES_base)
set(QUILLMERE_USES_platform base)
set(QUILLMERE_USES_common platform base)
set(QUILLMERE_USES_http common platform base)
set(QUILLMERE_USES_script common platform base)
set(QUILLMERE_USES_resolve http script common platform base)
set(QUILLMERE_USES_download common platform base)
set(QUILLMERE_USES_ui resolve download http script common platform base)
set(QUILLMERE_USES_app ui resolve download http script common platform base)
set(QUILLMERE_USES_cli resolve download http script common platform base)

# The include root of `layer`: links to its own folder and the folders it uses.
function(quillmere_layer_root layer out)
  set(root "${PROJECT_BINARY_DIR}/layers/${layer}")
  foreach(folder ${layer} ${QUILLMERE_USES_${layer}})
    if(NOT IS_SYMLINK "${root}/${folder}")
      file(MAKE_DIRECTORY "${root}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
    endif()
  endforeach()
  set(${out} "${root}" PARENT_SCOPE)
endfunction()

# Compiles `target` as part of `layer`: with the layer's include root, which
# its users (the layers above) see as well.
function(quillmere_in_layer target layer)
  quillmere_layer_root(${layer} root)
  target_include_directories(${target} PUBLIC "${root}")
  target_link_libraries(${target} PUBLIC quillmere_options)
endfunction()
