#pragma once
// Dove stanno le parti del programma. Nella cartella della build tutto sta accanto
// all'eseguibile; installato in <prefisso>/bin, le librerie private e il file di
// aiuto stanno nelle cartelle del prefisso date da CMakeLists.txt.
// Niente Tk e niente librerie: serve anche a main prima di caricare libormeggio.so.
#include <string>

namespace ormeggio {

// Relative al prefisso dell'installazione.
extern const char* const CARTELLA_LIBRERIE_INSTALLATE;
extern const char* const CARTELLA_DOCUMENTI_INSTALLATI;

struct CartelleProgramma {
    std::string librerie;  // cartella di libormeggio.so e dei moduli
    std::string aiuto;     // percorso del file di aiuto README.md
};

// Installato vuol dire: l'eseguibile sta in una cartella "bin" senza
// libormeggio.so accanto (una build in una cartella di nome "bin" resta build).
CartelleProgramma cartelle_programma(const std::string& cartella_eseguibile);

// La cartella dell'eseguibile in corso ("." se non si può leggere).
std::string cartella_eseguibile();

}  // namespace ormeggio
