#pragma once
// Carico su una connessione SSH, per i banchi e le prove di concorrenza: comandi
// brevi da molti thread, anche con sudo, mentre file grandi vanno e vengono.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sessions/ssh/ssh.h"

namespace prove {

// Un comando come lo fa l'esecutore: canale, password di sudo sullo standard input
// se c'è, fine dell'ingresso, lettura fino alla fine, stato di uscita. nullopt se è
// riuscito (stato 0), altrimenti il testo dell'errore.
std::optional<std::string> comando_breve(ormeggio::ssh::Connessione& c, const std::string& comando,
                                         const std::optional<std::string>& password_sudo = {});

// Latenze dei comandi in millisecondi, con i fallimenti e il primo errore.
struct Latenze {
    std::vector<double> ms;  // ordinate dopo raffica()
    int falliti = 0;
    std::string primo_errore;
    double percentile(double p) const;  // 0 se vuoto
    double massimo() const { return ms.empty() ? 0 : ms.back(); }
    size_t oltre(double soglia_ms) const;
};

// thread thread eseguono comandi finché continua(thread, quanti fatti da quel thread)
// è vero; comando(thread, i) esegue l'i-esimo comando del thread e restituisce
// l'errore. Le latenze tornano ordinate.
Latenze raffica(int thread, const std::function<bool(int, int)>& continua,
                const std::function<std::optional<std::string>(int, int)>& comando);

// Un file di byte pseudo-casuali (sempre gli stessi per lo stesso seme).
void scrivi_casuale(const std::string& percorso, uint64_t byte, uint64_t seme = 42);

struct ParametriSforzo {
    int thread = 16;  // metà con sudo (se c'è la password), metà senza
    std::chrono::seconds durata{60};
    uint64_t mib = 64;     // dimensione del file che va e di quello che viene
    std::string password;  // di sudo
    std::string locale;    // cartella locale di lavoro
    std::string remota;    // cartella remota di lavoro, dell'utente
};

struct EsitoSforzo {
    Latenze comandi;
    int invii = 0, ricezioni = 0;
    std::string errore_invio, errore_ricezione;
};

// Comandi brevi da molti thread mentre un thread invia e un altro riceve un file
// grande senza sosta, tutto sulla stessa connessione, per la durata data.
EsitoSforzo sotto_sforzo(ormeggio::ssh::Connessione& c, const ParametriSforzo& p);

}  // namespace prove
