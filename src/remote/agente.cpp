#include "remote/agente.h"

#include <charconv>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>

#include "base/quotatura.h"
#include "base/utf8.h"
#include "base/i18n.h"

namespace ormeggio {

using Orologio = std::chrono::steady_clock;

namespace {

// Legge dallo standard input otto cifre con la misura dello script, poi lo
// script, senza buffer (il resto dello standard input sono le richieste), e lo
// esegue. Il punto interrogativo dice che perl è partito: sudo non chiede più.
constexpr const char* AVVIO =
    "syswrite STDOUT,'?';my($n,$s)=('','');"
    "sysread(STDIN,$n,8-length$n,length$n)||exit 111 while length$n<8;"
    "sysread(STDIN,$s,$n-length$s,length$s)||exit 111 while length$s<$n;"
    "eval$s;print STDERR $@;exit 112";
constexpr std::string_view PRONTO = "0 x 1\n0";

// Ciò che sudo e perl possono scrivere prima che l'agente sia pronto: una "lezione"
// di sudo, un messaggio d'errore. Di più non è un avvio, ed è un errore.
constexpr size_t AVVIO_MASSIMO = 64 * 1024;
// La testa di un pacchetto, "<id> <tipo> <lunghezza>\n", e il suo corpo: l'agente
// ne manda al più 64 KiB (una lettura da un tubo). Oltre, il flusso non è suo.
constexpr size_t TESTA_MASSIMA = 64;
constexpr uint64_t PACCHETTO_MASSIMO = 1 << 20;
constexpr size_t ERRORI_AGENTE_MASSIMI = 4096;

struct Attesa {
    std::string uscita, errori;
    std::optional<int> codice;
    bool troppo = false;
    Orologio::time_point ultimo = Orologio::now();
};

bool cifre(std::string_view s, uint64_t& valore) {
    if (s.empty() || s.size() > 19) return false;
    auto [fine, ec] = std::from_chars(s.data(), s.data() + s.size(), valore);
    return ec == std::errc() && fine == s.data() + s.size();
}

// "<id> <tipo> <lunghezza>", con tipo o, e oppure x; nient'altro.
bool leggi_testa(std::string_view riga, uint64_t& id, char& tipo, uint64_t& lunghezza) {
    const size_t a = riga.find(' ');
    if (a == std::string_view::npos || riga.size() < a + 4 || riga[a + 2] != ' ') return false;
    tipo = riga[a + 1];
    return (tipo == 'o' || tipo == 'e' || tipo == 'x') && cifre(riga.substr(0, a), id) &&
           cifre(riga.substr(a + 3), lunghezza);
}

bool contiene(std::string_view testo, std::initializer_list<std::string_view> parti) {
    for (auto p : parti)
        if (testo.find(p) != std::string_view::npos) return true;
    return false;
}

size_t volte(std::string_view testo, std::string_view prompt) {
    size_t n = 0;
    for (size_t k = 0; !prompt.empty() && (k = testo.find(prompt, k)) != std::string_view::npos;
         k += prompt.size())
        ++n;
    return n;
}

// Le righe che non ripetono il programma di avvio (sudo lo cita nei suoi
// rifiuti), senza spazi in testa e in coda, al più 300 byte.
std::string senza_programma(std::string_view testo) {
    std::string r;
    while (!testo.empty()) {
        const size_t a = testo.find('\n');
        const std::string_view riga = testo.substr(0, a);
        testo = a == std::string_view::npos ? std::string_view() : testo.substr(a + 1);
        if (senza_spazi(riga).empty() || contiene(riga, {"syswrite", "sysread", "perl -e"}))
            continue;
        if (!r.empty()) r += "\n";
        r += senza_spazi(riga);
    }
    if (r.size() > 300) r = std::string(primi_caratteri_utf8(utf8_valido(r), 300)) + "…";
    return utf8_valido(r);
}

// Perché l'agente non è partito, con le parole di chi usa il programma.
std::string motivo_avvio(std::string_view errori, const std::string& prompt,
                         std::optional<int> codice) {
    if (!prompt.empty()) {
        if (auto m = motivo_sudo(errori, "perl")) return *m;
        // Ciò che sudo scrive fino al suo prompt (una "lezione") non dice perché.
        const size_t k = errori.rfind(prompt);
        if (k != std::string_view::npos) errori.remove_prefix(k + prompt.size());
    }
    if (codice == 127 ||
        contiene(errori, {"perl: not found", "perl: command not found", "perl: No such file"}))
        return t("perl non c'è sul server");
    const std::string dettaglio = senza_programma(errori);
    std::string frase = codice == 112 ? t("perl sul server non riesce a eseguire l'agente")
                                      : t("l'agente non è partito");
    return dettaglio.empty() ? frase : frase + ": " + dettaglio;
}

}  // namespace

std::optional<std::string> motivo_sudo(std::string_view errori, std::string_view programma) {
    if (contiene(errori, {"must have a tty", "requiretty"}))
        return t("sudo su questo server funziona solo da un terminale (Defaults requiretty nei "
                 "sudoers): chiedi a chi gestisce il server di toglierlo per questo utente, "
                 "oppure connettiti senza sudo");
    if (contiene(errori, {"incorrect password", "Sorry, try again", "no password was provided"}))
        return t("la password di sudo non è stata accettata dal server");
    if (contiene(errori, {"not in the sudoers", "may not run sudo", "not allowed to run sudo"}))
        return t("l'utente non può usare sudo su questo server");
    if (contiene(errori, {"is not allowed to execute"}))
        return t("sudo non permette a questo utente di eseguire {programma}",
                 {{"programma", std::string(programma)}});
    return std::nullopt;
}

struct Agente::Stato {
    std::unique_ptr<ssh::Canale> canale;
    std::mutex m;
    std::condition_variable cambiato;
    std::map<uint64_t, Attesa> attese;
    uint64_t prossimo = 1;
    bool finito = false;
    std::string guasto;
    std::string errori_agente;  // ciò che l'agente stesso scrive fuori dai pacchetti
    // Tradotti prima: il thread che legge può finire mentre il processo esce, e
    // allora non deve toccare le tabelle delle traduzioni.
    std::string testo_fermato, testo_fuori_protocollo;
    std::mutex scrittura;

    // Il pacchetto che si sta leggendo: la sua testa è già passata, mancano resta
    // byte del corpo (solo il thread che legge).
    bool in_corpo = false;
    uint64_t id_corrente = 0, resta = 0;
    char tipo_corrente = 0;
    std::string codice_corrente;

    void scrivi(const std::string& dati) {
        std::lock_guard b(scrittura);
        {
            std::lock_guard g(m);
            if (finito) throw ssh::Errore(guasto);
        }
        canale->scrivi(dati);
    }

    void termina(std::string motivo) {
        std::lock_guard b(scrittura);
        {
            std::lock_guard g(m);
            if (finito) return;
            finito = true;
            if (!errori_agente.empty()) motivo += ": " + std::string(senza_spazi(errori_agente));
            guasto = motivo.empty() ? testo_fermato : motivo;
        }
        cambiato.notify_all();
        try {
            canale->chiudi();
        } catch (...) {
        }
    }

    // Il thread che legge le risposte: finché il canale vive, e finché l'agente
    // parla il suo protocollo.
    static void leggi(std::shared_ptr<Stato> s, std::string gia) {
        std::string buffer = std::move(gia), errori;
        try {
            for (;;) {
                const bool fine = s->canale->preleva(buffer, errori, std::chrono::seconds(5));
                if (!s->_smista(buffer, errori)) {
                    s->termina(s->testo_fuori_protocollo);
                    return;
                }
                // Un'ondata di dati non lascia buffer grandi per tutta la connessione.
                if (buffer.capacity() > (1 << 20)) std::string(buffer).swap(buffer);
                if (errori.capacity() > (1 << 20)) std::string().swap(errori);
                if (fine) break;
            }
            s->termina(s->testo_fermato);
        } catch (const std::exception& e) {
            s->termina(e.what());
        }
    }

    // Consegna i pacchetti del buffer a chi li attende, un pezzo alla volta: il corpo
    // di un pacchetto non si tiene intero, e quello di una richiesta che nessuno
    // attende più si butta mentre passa. Falso se il flusso non è dell'agente (una
    // testa malformata o troppo lunga, un corpo oltre il limite): allora si smette.
    bool _smista(std::string& buffer, std::string& errori) {
        std::lock_guard g(m);
        if (!errori.empty()) {
            if (errori_agente.size() < ERRORI_AGENTE_MASSIMI)
                errori_agente.append(errori, 0, ERRORI_AGENTE_MASSIMI - errori_agente.size());
            errori.clear();
        }
        size_t k = 0;
        bool svegliare = false, buono = true;
        while (k < buffer.size()) {
            if (!in_corpo) {
                const size_t a = buffer.find('\n', k);
                if (a == std::string::npos) {
                    buono = buffer.size() - k < TESTA_MASSIMA;
                    break;
                }
                if (a - k >= TESTA_MASSIMA ||
                    !leggi_testa(std::string_view(buffer).substr(k, a - k), id_corrente,
                                 tipo_corrente, resta) ||
                    resta > (tipo_corrente == 'x' ? 16 : PACCHETTO_MASSIMO)) {
                    buono = false;
                    break;
                }
                in_corpo = true;
                codice_corrente.clear();
                k = a + 1;
            }
            const size_t n = static_cast<size_t>(std::min<uint64_t>(resta, buffer.size() - k));
            const std::string_view dati(buffer.data() + k, n);
            k += n;
            resta -= n;
            auto it = attese.find(id_corrente);
            if (it != attese.end()) {
                Attesa& w = it->second;
                if (tipo_corrente == 'x') {
                    codice_corrente.append(dati);
                    if (resta == 0) w.codice = std::atoi(codice_corrente.c_str());
                } else if (w.uscita.size() + w.errori.size() + n > ssh::USCITA_MASSIMA_COMANDO) {
                    // Una risposta senza fine non riempie la memoria: la richiesta fallisce.
                    w.troppo = true;
                } else if (!w.troppo) {
                    ssh::aggiungi_entro(tipo_corrente == 'o' ? w.uscita : w.errori, dati,
                                        ssh::USCITA_MASSIMA_COMANDO);
                }
                w.ultimo = Orologio::now();
                svegliare = true;
            }
            if (resta > 0) break;
            in_corpo = false;
        }
        buffer.erase(0, k);
        if (svegliare) cambiato.notify_all();
        return buono;
    }
};

std::string Agente::comando() { return "perl -e " + q(AVVIO); }

std::shared_ptr<Agente> Agente::avvia(ssh::Connessione& connessione, const std::string& riga,
                                      const std::string& prompt, const DaiPassword& dai,
                                      std::chrono::milliseconds attesa, std::string& errore) {
    auto s = std::make_shared<Stato>();
    s->testo_fermato = t("l'agente sul server si è fermato");
    s->testo_fuori_protocollo = t("l'agente sul server ha risposto fuori dal suo protocollo");
    std::string uscita, errori;
    try {
        s->canale = connessione.apri_canale(riga);
        if (!prompt.empty()) dai(*s->canale, prompt);
        const auto limite = Orologio::now() + attesa;
        // Ogni lettura dell'avvio ha un limite di tempo e uno di misura.
        auto preleva = [&](std::string_view atteso) {
            if (Orologio::now() > limite)
                throw ssh::Errore(t("l'agente non è partito entro {n} secondi",
                                    {{"n", std::to_string(attesa.count() / 1000)}}));
            const bool fine = s->canale->preleva(uscita, errori, std::chrono::milliseconds(200));
            // Ciò che segue il segno atteso è già del protocollo: lo legge il thread che legge.
            if (uscita.find(atteso) == std::string::npos &&
                (uscita.size() > AVVIO_MASSIMO || errori.size() > AVVIO_MASSIMO))
                throw ssh::Errore(
                    t("il server ha mandato troppi dati prima che l'agente partisse"));
            return fine;
        };
        // Il segno di perl, o la fine: sudo ha rifiutato, o perl non c'è. Se sudo
        // chiede di nuovo, la password non va: si smette subito, senza attendere i
        // suoi tre tentativi.
        bool fine = false;
        while (uscita.find('?') == std::string::npos && !fine && volte(errori, prompt) < 2)
            fine = preleva("?");
        // Lo stato di uscita dice "perl non c'è" (127) o "perl non ha eseguito lo script" (112).
        auto codice = [&]() -> std::optional<int> {
            try {
                return s->canale->attendi_uscita(std::chrono::seconds(2));
            } catch (...) {
                return std::nullopt;
            }
        };
        if (uscita.find('?') == std::string::npos) {
            errore = motivo_avvio(errori, prompt, fine ? codice() : std::nullopt);
            s->canale->chiudi();
            return nullptr;
        }
        char misura[16];
        std::snprintf(misura, sizeof misura, "%08zu", SCRIPT_AGENTE.size());
        s->canale->scrivi(std::string(misura) + std::string(SCRIPT_AGENTE));
        // Il primo pacchetto: "0 x 1\n0", pronto.
        while (uscita.find(PRONTO) == std::string::npos) {
            if (preleva(PRONTO)) throw ssh::Errore(motivo_avvio(errori, prompt, codice()));
        }
        uscita.erase(0, uscita.find(PRONTO) + PRONTO.size());
    } catch (const std::exception& e) {
        errore = *e.what() ? e.what() : t("l'agente non è partito");
        if (s->canale) {
            try {
                s->canale->chiudi();
            } catch (...) {
            }
        }
        return nullptr;
    }
    std::thread(&Stato::leggi, s, std::move(uscita)).detach();
    return std::shared_ptr<Agente>(new Agente(s));
}

Agente::~Agente() {
    // L'agente vede la fine dello standard input, finisce ciò che sta facendo ed esce;
    // il thread che legge chiude il canale.
    try {
        std::lock_guard b(_s->scrittura);
        std::lock_guard g(_s->m);
        if (!_s->finito) _s->canale->chiudi_scrittura();
    } catch (...) {
    }
}

bool Agente::vivo() const {
    std::lock_guard g(_s->m);
    return !_s->finito;
}

RispostaAgente Agente::chiedi(const std::vector<std::string>& argomenti,
                              std::chrono::milliseconds attesa, const Segui& segui) {
    uint64_t id;
    {
        std::lock_guard g(_s->m);
        id = _s->prossimo++;
        _s->attese[id];
    }
    auto togli = [&] {
        std::lock_guard g(_s->m);
        auto it = _s->attese.find(id);
        Attesa w = std::move(it->second);
        _s->attese.erase(it);
        return w;
    };
    std::string corpo;
    for (const auto& a : argomenti) corpo += std::to_string(a.size()) + ":" + a;
    try {
        _s->scrivi(std::to_string(id) + " " + std::to_string(corpo.size()) + "\n" + corpo);
    } catch (const std::exception& e) {
        togli();
        return {"", "", std::nullopt, *e.what() ? e.what() : t("l'agente sul server si è fermato")};
    }
    auto uccidi = [&] {
        try {
            const std::string sid = std::to_string(id);
            const std::string c = "6:uccidi" + std::to_string(sid.size()) + ":" + sid;
            uint64_t altro;
            {
                std::lock_guard g(_s->m);
                altro = _s->prossimo++;
            }
            _s->scrivi(std::to_string(altro) + " " + std::to_string(c.size()) + "\n" + c);
        } catch (...) {
        }
    };
    std::unique_lock b(_s->m);
    for (;;) {
        Attesa& w = _s->attese[id];
        if (w.codice && !w.troppo) break;
        if (segui && !segui(w.uscita)) {
            b.unlock();
            Attesa fin_qui = togli();
            uccidi();
            return {std::move(fin_qui.uscita), std::move(fin_qui.errori), std::nullopt,
                    t("annullato")};
        }
        if (_s->finito) {
            std::string guasto = _s->guasto;
            b.unlock();
            togli();
            return {"", "", std::nullopt, guasto};
        }
        const auto limite = w.ultimo + attesa;
        if (Orologio::now() >= limite || w.troppo) {
            const bool troppo = w.troppo;
            b.unlock();
            togli();
            uccidi();
            if (troppo)
                return {"", "", std::nullopt,
                        "The command's output is larger than " +
                            std::to_string(ssh::USCITA_MASSIMA_COMANDO) + " bytes"};
            return {"", "", std::nullopt,
                    t("il comando non ha risposto entro {n} secondi",
                      {{"n", std::to_string(attesa.count() / 1000)}})};
        }
        // Chi segue guarda anche quando non arriva niente: l'annullamento non aspetta il server.
        _s->cambiato.wait_until(
            b, segui ? std::min(limite, Orologio::now() + std::chrono::milliseconds(100)) : limite);
    }
    b.unlock();
    Attesa w = togli();
    return {std::move(w.uscita), std::move(w.errori), w.codice, std::nullopt};
}

std::optional<RecordAgente> record_agente_uno(std::string_view uscita, size_t& k) {
    const size_t a = uscita.find('\n', k);
    if (a == std::string_view::npos || a - k > 80) return std::nullopt;
    RecordAgente rec;
    size_t lunghezza = 0;
    char passo[32];
    if (std::sscanf(std::string(uscita.substr(k, a - k)).c_str(), "%zu %31s %zu", &rec.indice,
                    passo, &lunghezza) != 3 ||
        uscita.size() - (a + 1) < lunghezza)
        return std::nullopt;
    rec.passo = passo;
    rec.testo = std::string(uscita.substr(a + 1, lunghezza));
    k = a + 1 + lunghezza;
    return rec;
}

std::vector<RecordAgente> record_agente(std::string_view uscita) {
    std::vector<RecordAgente> r;
    size_t k = 0;
    while (auto rec = record_agente_uno(uscita, k))
        if (rec->passo != "avanzamento") r.push_back(std::move(*rec));
    return r;
}

std::string testo_agente(std::string_view testo) {
    // Può stare dopo un prefisso ("percorso: !codice\t…"); un punto esclamativo
    // in un percorso o in un nome non è l'inizio del rifiuto.
    size_t k = 0;
    for (;; ++k) {
        k = testo.find('!', k);
        if (k == std::string_view::npos) return utf8_valido(std::string(testo));
        size_t c = k + 1;
        while (c < testo.size() && ((testo[c] >= 'a' && testo[c] <= 'z') || testo[c] == '_')) ++c;
        if ((k == 0 || testo[k - 1] == ' ') && c > k + 1 && c < testo.size() && testo[c] == '\t')
            break;
    }
    std::string_view resto = testo.substr(k + 1);
    const size_t a = resto.find('\t');
    const size_t b = a == std::string_view::npos ? a : resto.find('\t', a + 1);
    if (b == std::string_view::npos) return utf8_valido(std::string(testo));
    const std::string codice(resto.substr(0, a));
    const std::string nome = utf8_valido(std::string(resto.substr(a + 1, b - a - 1)));
    std::string dettaglio = utf8_valido(std::string(senza_spazi(resto.substr(b + 1))));
    std::string prefisso = utf8_valido(std::string(testo.substr(0, k)));
    std::string frase;
    if (codice == "collegamento")
        frase = t("{nome} è un collegamento di un altro account: non lo seguo", {{"nome", nome}});
    else if (codice == "collegamento_finale")
        frase = t("{nome} è un collegamento: non cambio ciò a cui punta", {{"nome", nome}});
    else if (codice == "sostituito")
        frase = t("{nome} è stato sostituito da un altro durante il lavoro: non lo tocco",
                  {{"nome", nome}});
    else if (codice == "cambiato")
        frase = t("{nome} non è più la voce elencata: non la tocco", {{"nome", nome}});
    else if (codice == "non_cartella")
        frase = t("{nome} non è una cartella", {{"nome", nome}});
    else if (codice == "troppi")
        frase = t("{nome}: troppi collegamenti", {{"nome", nome}});
    else if (codice == "speciale")
        frase = t("{nome} non è un file regolare", {{"nome", nome}});
    else if (codice == "sconosciuto")
        frase = t("{nome}: utente o gruppo sconosciuto sul server", {{"nome", nome}});
    else if (codice == "nome")
        frase = t("{nome}: nome non valido", {{"nome", nome}});
    else if (codice == "identita")
        frase = t("{nome}: la voce da toccare non è stata indicata: non la tocco", {{"nome", nome}});
    else if (codice == "misura")
        frase = t("{nome}: misura non valida", {{"nome", nome}});
    else if (codice == "troppo")
        frase = t("{nome} è troppo grande per questo passo", {{"nome", nome}});
    else if (codice == "estraneo")
        frase = t("{nome} è di un altro account o altri possono scriverci: non lo uso", {{"nome", nome}});
    else if (codice == "modo")
        frase = t("{nome}: permessi non validi", {{"nome", nome}});
    else if (codice == "collegamenti_fisici")
        frase = t("{nome} ha altri nomi (collegamenti fisici) fuori da qui: non lo cambio",
                  {{"nome", nome}});
    else if (codice == "cresce")
        frase = t("{nome} sta cambiando mentre lo leggo: riprova più tardi", {{"nome", nome}});
    else if (codice == "esiste")
        frase = t("{nome} esiste già: non lo sostituisco", {{"nome", nome}});
    else
        frase = nome + (dettaglio.empty() ? "" : ": " + dettaglio), dettaglio.clear();
    if (!dettaglio.empty()) frase += ": " + dettaglio;
    return prefisso + frase;
}

}  // namespace ormeggio
