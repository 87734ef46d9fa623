# Fails when a file includes a header its layer may not see:
#   db_base (db/ beneath the seam)  - only db_base;
#   db/sqlcipher/, db/postgres/     - db_base and their own folder;
#   the components (the rest of db/) - db_base and components, never an
#                                      engine's (db/Engines.h declares what
#                                      each engine defines);
#   ui/, app/                       - anything but an engine's folder.
# Run with -DROOT=<source folder>.

set(base_headers Actions BackgroundCount Classes ConnectionString Csv DBError EditRecord Engines FindQuery Fold Keyring Keyset LockWait RowRefused
  Seam Secret SqlDialect Text Wait Worker)
set(component_headers ADODB ADOX_TLB CsvFile DatasetImpl FieldRules RowBatch Transaction Undo)

set(problems "")
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/db/*.h ${ROOT}/db/*.cpp ${ROOT}/ui/*.h ${ROOT}/ui/*.cpp
  ${ROOT}/app/*.h ${ROOT}/app/*.cpp)
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  get_filename_component(stem ${file} NAME_WE)
  if(folder STREQUAL "db")
    list(FIND base_headers ${stem} at)
    if(at GREATER -1)
      set(layer base)
    else()
      set(layer components)
    endif()
  elseif(folder MATCHES "^db/(sqlcipher|postgres)$")
    set(layer engine)
  else()
    set(layer window)
  endif()
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "^(db|ui|app)/")
      continue()
    endif()
    get_filename_component(hfolder ${header} DIRECTORY)
    get_filename_component(hstem ${header} NAME_WE)
    set(allowed TRUE)
    if(hfolder MATCHES "^db/(sqlcipher|postgres)$")
      if(NOT (layer STREQUAL "engine" AND hfolder STREQUAL folder))
        set(allowed FALSE)
      endif()
    elseif(hfolder STREQUAL "db")
      list(FIND base_headers ${hstem} at)
      if(at EQUAL -1 AND (layer STREQUAL "base" OR layer STREQUAL "engine"))
        set(allowed FALSE)
      endif()
    elseif(NOT layer STREQUAL "window")
      set(allowed FALSE)
    endif()
    if(NOT allowed)
      string(APPEND problems "\n  ${file} (${layer}) includes ${header}")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "An include crosses the layers:${problems}")
endif()
