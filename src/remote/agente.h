#pragma once
// L'agente sul server (agente.pl): un processo per connessione che esegue le
// richieste in parallelo, ciascuna in un suo processo, e risponde a pacchetti di
// lunghezza nota. Con sudo, sudo chiede la password una volta per sessione e non
// a ogni comando; i passi che cambiano file sul server non seguono collegamenti e
// non agiscono su nomi che un altro account può scambiare. Si usa da qualsiasi
// thread; le risposte le legge un thread suo.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/ssh/ssh.h"

namespace ormeggio {

extern const std::string_view SCRIPT_AGENTE;

struct RispostaAgente {
    std::string uscita, errori;          // byte come arrivati
    std::optional<int> codice;           // assente: l'agente non ha risposto
    std::optional<std::string> guasto;   // perché non ha risposto (mai vuoto se presente)
};

class Agente {
  public:
    // Dà la password quando sudo la chiede; vero se è partita.
    using DaiPassword = std::function<bool(ssh::Canale&, const std::string& prompt)>;
    // La riga di comando che avvia l'agente (senza sudo): nessun segreto, nessun segno.
    static std::string comando();
    // Avvia l'agente; prompt non vuoto: la riga è sotto sudo con quel prompt. Assente
    // se non parte, con il motivo in errore.
    static std::shared_ptr<Agente> avvia(ssh::Connessione& connessione, const std::string& riga,
                                         const std::string& prompt, const DaiPassword& dai,
                                         std::chrono::milliseconds attesa, std::string& errore);
    ~Agente();
    Agente(const Agente&) = delete;
    Agente& operator=(const Agente&) = delete;

    // Una richiesta: il nome dell'operazione e i suoi argomenti (byte qualsiasi). Ogni
    // attesa di nuovi dati è limitata ad attesa; allo scadere la richiesta si uccide.
    // Chi segue una richiesta lunga: chiamato con l'uscita arrivata finora almeno
    // dieci volte al secondo, sotto il lucchetto dell'agente (solo letture brevi).
    // Falso: la richiesta si uccide, e la risposta porta l'uscita fin lì, senza
    // codice, con guasto "annullato".
    using Segui = std::function<bool(std::string_view uscita)>;
    RispostaAgente chiedi(const std::vector<std::string>& argomenti,
                          std::chrono::milliseconds attesa, const Segui& segui = {});
    bool vivo() const;

    struct Stato;

  private:
    explicit Agente(std::shared_ptr<Stato> s) : _s(std::move(s)) {}
    std::shared_ptr<Stato> _s;
};

// I record di un'operazione dell'agente: "<indice> <passo> <lunghezza>\n<testo>".
struct RecordAgente {
    size_t indice = 0;
    std::string passo;
    std::string testo;
};
// I record completi; "avanzamento" (le voci fatte finora) non è un record di voce
// e non c'è.
std::vector<RecordAgente> record_agente(std::string_view uscita);
// Un record a partire da k, che avanza oltre; assente se non è ancora completo.
std::optional<RecordAgente> record_agente_uno(std::string_view uscita, size_t& k);

// Che cosa non va, nelle parole di chi usa il programma, se l'errore standard di
// sudo dice che non eseguirà programma (password rifiutata, terminale richiesto,
// utente senza sudo o senza il permesso per quel programma); assente altrimenti.
std::optional<std::string> motivo_sudo(std::string_view errori, std::string_view programma);

// Un rifiuto dell'agente ("!codice\tnome\tdettaglio") come testo per l'utente;
// ogni altro testo resta com'è.
std::string testo_agente(std::string_view testo);

}  // namespace ormeggio
