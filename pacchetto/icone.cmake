# Le icone PNG (48 e 128 pixel) si disegnano dall'SVG alla compilazione; le stesse
# PNG vanno nel pacchetto e, come byte, nella libreria per l'icona della finestra.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ICONA_SVG ${CMAKE_SOURCE_DIR}/pacchetto/ormeggio.svg)
set(CARTELLA_PACCHETTO ${CMAKE_BINARY_DIR}/pacchetto)
file(MAKE_DIRECTORY ${CARTELLA_PACCHETTO} ${CMAKE_BINARY_DIR}/generati)
set(ICONE_PNG)
foreach(lato 48 128)
  set(png ${CARTELLA_PACCHETTO}/ormeggio-${lato}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${RSVG_CONVERT} -w ${lato} -h ${lato} -o ${png} ${ICONA_SVG}
    DEPENDS ${ICONA_SVG} VERBATIM)
  list(APPEND ICONE_PNG ${png})
endforeach()
set(ICONA_CPP ${CMAKE_BINARY_DIR}/generati/icona_dati.cpp)
add_custom_command(OUTPUT ${ICONA_CPP}
  COMMAND ${CMAKE_COMMAND} -DPNG_48=${CARTELLA_PACCHETTO}/ormeggio-48.png
          -DPNG_128=${CARTELLA_PACCHETTO}/ormeggio-128.png -DUSCITA=${ICONA_CPP}
          -P ${CMAKE_SOURCE_DIR}/pacchetto/incorpora.cmake
  DEPENDS ${ICONE_PNG} ${CMAKE_SOURCE_DIR}/pacchetto/incorpora.cmake VERBATIM)
