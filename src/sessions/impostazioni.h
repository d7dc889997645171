#pragma once
// Impostazioni dell'applicazione: un file JSON, riletto a ogni accesso.
#include <cstdint>
#include <string>

#include "sessions/file_json.h"

namespace ormeggio {

inline constexpr const char* PERCORSO_REMOTO_PREDEFINITO = "/";
std::string FILE_IMPOSTAZIONI();

Json carica_impostazioni();  // sempre un oggetto
void salva_impostazioni(const Json& impostazioni);

std::string cartella_locale_predefinita();
void imposta_cartella_locale_predefinita(const std::string& percorso);
std::string percorso_remoto_predefinito();
void imposta_percorso_remoto_predefinito(const std::string& percorso);
std::string lingua();
// Un testo qualunque delle impostazioni (misure delle finestre, colonne): vuoto o
// di un altro tipo vale come assente.
std::string leggi_impostazione(const char* chiave, const std::string& predefinito = "");
void scrivi_impostazione(const char* chiave, const std::string& valore);
void imposta_lingua(const std::string& codice);
// Quanto spazio possono occupare sul server le versioni tenute per annullare i
// caricamenti, in MiB; 0: non si tengono.
inline constexpr uint64_t MIB_VERSIONI_PREDEFINITI = 1024;
uint64_t mib_versioni_tenute();
void imposta_mib_versioni_tenute(uint64_t mib);

}  // namespace ormeggio
