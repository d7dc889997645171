#include "remote/agente.h"

#include <condition_variable>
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

struct Attesa {
    std::string uscita, errori;
    std::optional<int> codice;
    bool troppo = false;
    Orologio::time_point ultimo = Orologio::now();
};

}  // namespace

struct Agente::Stato {
    std::unique_ptr<ssh::Canale> canale;
    std::mutex m;
    std::condition_variable cambiato;
    std::map<uint64_t, Attesa> attese;
    uint64_t prossimo = 1;
    bool finito = false;
    std::string guasto;
    std::string errori_agente;  // ciò che l'agente stesso scrive fuori dai pacchetti
    // Tradotto prima: il thread che legge può finire mentre il processo esce, e
    // allora non deve toccare le tabelle delle traduzioni.
    std::string testo_fermato;
    std::mutex scrittura;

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

    // Il thread che legge le risposte: finché il canale vive.
    static void leggi(std::shared_ptr<Stato> s, std::string gia) {
        std::string buffer = std::move(gia), errori;
        try {
            for (;;) {
                const bool fine = s->canale->preleva(buffer, errori, std::chrono::seconds(5));
                s->_smista(buffer, errori);
                if (fine) break;
            }
            s->termina(s->testo_fermato);
        } catch (const std::exception& e) {
            s->termina(e.what());
        }
    }

    void _smista(std::string& buffer, std::string& errori) {
        std::lock_guard g(m);
        if (!errori.empty()) {
            if (errori_agente.size() < 4096) errori_agente += errori.substr(0, 4096);
            errori.clear();
        }
        size_t letto = 0;
        bool svegliare = false;
        for (;;) {
            const size_t a = buffer.find('\n', letto);
            if (a == std::string::npos || a - letto > 64) break;
            // "<id> <tipo> <lunghezza>"
            uint64_t id = 0, lunghezza = 0;
            char tipo = 0;
            if (std::sscanf(buffer.c_str() + letto, "%lu %c %lu", &id, &tipo, &lunghezza) != 3) {
                errori_agente += buffer.substr(letto, a - letto);
                letto = a + 1;
                continue;
            }
            if (buffer.size() - (a + 1) < lunghezza) break;
            auto it = attese.find(id);
            if (it != attese.end()) {
                Attesa& w = it->second;
                std::string_view dati(buffer.data() + a + 1, lunghezza);
                // Una risposta senza fine non riempie la memoria: la richiesta fallisce.
                if (w.uscita.size() + w.errori.size() + dati.size() > ssh::USCITA_MASSIMA_COMANDO)
                    w.troppo = true;
                else if (tipo == 'o')
                    w.uscita.append(dati);
                else if (tipo == 'e')
                    w.errori.append(dati);
                if (tipo == 'x') w.codice = std::atoi(std::string(dati).c_str());
                w.ultimo = Orologio::now();
                svegliare = true;
            }
            letto = a + 1 + lunghezza;
        }
        buffer.erase(0, letto);
        if (svegliare) cambiato.notify_all();
    }
};

std::string Agente::comando() { return "perl -e " + q(AVVIO); }

std::shared_ptr<Agente> Agente::avvia(ssh::Connessione& connessione, const std::string& riga,
                                      const std::string& prompt, const DaiPassword& dai,
                                      std::chrono::milliseconds attesa, std::string& errore) {
    auto s = std::make_shared<Stato>();
    s->testo_fermato = t("l'agente sul server si è fermato");
    std::string uscita, errori;
    try {
        s->canale = connessione.apri_canale(riga);
        if (!prompt.empty()) dai(*s->canale, prompt);
        // Il segno di perl, o la fine: sudo ha rifiutato, o perl non c'è.
        const auto limite = Orologio::now() + attesa;
        auto volte = [&](const std::string& testo) {
            size_t n = 0;
            for (size_t k = 0; !prompt.empty() && (k = testo.find(prompt, k)) != std::string::npos;
                 k += prompt.size())
                ++n;
            return n;
        };
        while (uscita.find('?') == std::string::npos) {
            if (Orologio::now() > limite) throw ssh::Errore(t("l'agente non è partito"));
            if (s->canale->preleva(uscita, errori, std::chrono::milliseconds(200))) break;
            // sudo chiede di nuovo: la password non va. Si smette subito, senza
            // attendere i suoi tre tentativi.
            if (volte(errori) >= 2) break;
        }
        if (uscita.empty() || uscita.front() != '?') {
            std::string e(senza_spazi(utf8_valido(errori)));
            if (!prompt.empty())
                for (size_t k; (k = e.find(prompt)) != std::string::npos;) e.erase(k, prompt.size());
            errore = e.empty() ? t("l'agente non è partito") : e;
            s->canale->chiudi();
            return nullptr;
        }
        uscita.erase(0, 1);
        char misura[16];
        std::snprintf(misura, sizeof misura, "%08zu", SCRIPT_AGENTE.size());
        s->canale->scrivi(std::string(misura) + std::string(SCRIPT_AGENTE));
        // Il primo pacchetto: "0 x 1\n0", pronto.
        while (uscita.find("0 x 1\n0") == std::string::npos) {
            if (Orologio::now() > limite) throw ssh::Errore(t("l'agente non è partito"));
            if (s->canale->preleva(uscita, errori, std::chrono::milliseconds(200))) {
                std::string e(senza_spazi(utf8_valido(errori)));
                throw ssh::Errore(e.empty() ? t("l'agente non è partito") : e);
            }
        }
        uscita.erase(0, uscita.find("0 x 1\n0") + 7);
    } catch (const std::exception& e) {
        errore = e.what();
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
    else if (codice == "esiste")
        frase = t("{nome} esiste già: non lo sostituisco", {{"nome", nome}});
    else
        frase = nome + (dettaglio.empty() ? "" : ": " + dettaglio), dettaglio.clear();
    if (!dettaglio.empty()) frase += ": " + dettaglio;
    return prefisso + frase;
}

}  // namespace ormeggio
