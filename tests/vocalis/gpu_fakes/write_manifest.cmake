# Writes the manifest of the fake GPU library set as it was just built: the
# JSON a plumacast build takes with -DPLUMACAST_GPU_MANIFEST, and the same
# text as a C++ raw string for vocalis-gpu-test.
#   cmake -DDIR=<folder of the fakes> -DNAMES=<names in load order, |-separated>
#         -DJSON=<output> -DINC=<output> -P write_manifest.cmake
string(REPLACE "|" ";" NAMES "${NAMES}")
set(rows "")
foreach(name IN LISTS NAMES)
  file(SIZE ${DIR}/${name} size)
  file(SHA256 ${DIR}/${name} sha256)
  if(rows)
    string(APPEND rows ",\n")
  endif()
  string(APPEND rows "    {\"name\": \"${name}\", \"size\": ${size}, \"sha256\": \"${sha256}\"}")
endforeach()
# No archive of the fakes is published; the package entry only has to be
# well formed.
string(SHA256 package_sha256 "${rows}")
set(text "{\n  \"components\": [\n${rows}\n  ],\n  \"package\": {\"url\": \"https://packages.invalid/plumacast-gpu-fake.zip\", \"size\": 1, \"sha256\": \"${package_sha256}\"}\n}\n")
file(WRITE ${JSON}.tmp "${text}")
file(WRITE ${INC}.tmp "R\"gpu_manifest(${text})gpu_manifest\"\n")
file(COPY_FILE ${JSON}.tmp ${JSON} ONLY_IF_DIFFERENT)
file(COPY_FILE ${INC}.tmp ${INC} ONLY_IF_DIFFERENT)
file(REMOVE ${JSON}.tmp ${INC}.tmp)
