#pragma once
// Sessioni salvate: un array JSON di oggetti in profili.json, cartella 0700 e
// file 0600. Le password non stanno qui ma nel portachiavi (portachiavi.h).
#include <optional>
#include <string>
#include <vector>

#include "sessions/file_json.h"

namespace ormeggio {

std::string FILE_PROFILI();

// I profili del file: solo oggetti con un "nome" di testo. Un file mancante,
// illeggibile o non valido dà una lista vuota.
std::vector<Json> carica_profili();

// Scrive la lista come file intero (sostituzione atomica), porta la cartella a
// 0700 e il file a 0600. Nessun campo di password viene mai scritto.
// Gli errori arrivano al chiamante come std::system_error o
// std::filesystem::filesystem_error.
void salva_profili(const std::vector<Json>& profili);

// Ricorda le ultime cartelle nel profilo con quel nome; senza nome, o se il
// profilo non c'è più, il file non viene toccato.
void aggiorna_ultimi_percorsi(const std::optional<std::string>& nome_profilo,
                              const std::string& percorso_remoto,
                              const std::string& percorso_locale);

// Il file delle sessioni e il portachiavi cambiano insieme: prima il file (un
// file che non si scrive non lascia password di una sessione che non esiste),
// poi il portachiavi; se questo cede, il file torna com'era, così un profilo e
// le sue password restano sempre insieme.

// Le password di un profilo da salvare con lui.
struct PasswordProfilo {
    bool salva = false;  // false: si tolgono quelle che c'erano
    std::string ssh;
    bool usa_sudo = false;  // false: si toglie quella di sudo
    std::string sudo;
};

// Scrive `nuovi` e poi le password di `nome`. Il testo dell'errore già tradotto
// (e il file com'era in `precedenti`), o nulla.
std::optional<std::string> salva_profili_e_password(const std::vector<Json>& nuovi,
                                                    const std::vector<Json>& precedenti,
                                                    const std::string& nome,
                                                    const PasswordProfilo& password);

// Scrive `nuovi` (senza il profilo `nome`) e poi toglie le password di `nome`.
// Un file che non si scrive dà il testo dell'errore già tradotto; un portachiavi
// che non cancella rimette `precedenti` nel file e l'ErrorePortachiavi prosegue.
std::optional<std::string> elimina_profilo_e_password(const std::vector<Json>& nuovi,
                                                      const std::vector<Json>& precedenti,
                                                      const std::string& nome);

// Le password di un profilo (ssh e sudo) tolte dal portachiavi; ErrorePortachiavi
// se non risponde.
void elimina_password_profilo(const std::string& nome);

}  // namespace ormeggio
