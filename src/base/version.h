/*
 * Holds the constants shown in the About window: name, description, credits and contact lines. The
 * version string comes from the ORMEGGIO_VERSIONE build definition, and compilation stops with an
 * error if that definition is missing.
 */
#pragma once
// Costanti di versione e dati mostrati nella finestra Informazioni.

// La versione ha una fonte sola, project() in CMakeLists.txt: vale anche per il pacchetto.
#ifndef ORMEGGIO_VERSIONE
#error "ORMEGGIO_VERSIONE viene da CMakeLists.txt"
#endif

namespace ormeggio {

inline constexpr const char* APP_NAME = "Ormeggio";
// Expands to the macro's value at compile time; there is no lookup at run time.
inline constexpr const char* APP_VERSION = ORMEGGIO_VERSIONE;
// The description is four lines joined by \n, one line per feature.
inline constexpr const char* APP_DESCRIPTION =
    "Pannello locale e pannello remoto affiancati, con caricamento diretto dei file.\n"
    "Confronto ricorsivo locale/remoto con la scelta dei file da caricare.\n"
    "Cambio ricorsivo dei permessi (755/777) e dei proprietari, anche con sudo.\n"
    "Sessioni salvate, con le password cifrate nel portachiavi di sistema.";
inline constexpr const char* APP_AUTHOR = "Squadra Ormeggio";
inline constexpr const char* APP_AUTHOR_ROLE = "Sviluppo software per siti web";
inline constexpr const char* APP_AUTHOR_ADDR = "Via del Porto 1";
inline constexpr const char* APP_AUTHOR_CITY = "Genova";
inline constexpr const char* APP_AUTHOR_EMAIL = "info@ormeggio.example";
inline constexpr const char* APP_AUTHOR_TEL = "+39 010 000 0000";
inline constexpr const char* APP_AUTHOR_WEB = "https://ormeggio.example";
inline constexpr const char* APP_AUTHOR_PIVA = "00000000000";
inline constexpr const char* APP_COPYRIGHT = "© 2026 Squadra Ormeggio";
inline constexpr const char* APP_CREDITS = "Squadra Ormeggio";

}  // namespace ormeggio
