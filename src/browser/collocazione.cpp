#include "browser/collocazione.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/i18n.h"
#include "base/in_parallelo.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/caricamento.h"

namespace ormeggio::caricamento {

namespace {

// Un lotto dell'agente dura al più qualche decimo di secondo: tanto aspetta un
// annullamento arrivato mentre i file si collocano.
constexpr size_t FILE_PER_LOTTO = 64;
constexpr uint64_t BYTE_PER_LOTTO = 32u << 20;

// Com'è adesso il file che non è più quello atteso, dal record dell'agente.
std::string descrivi_trovato(const std::string& trovato) {
    if (trovato == "assente") return t("non c'è più");
    if (trovato == "presente") return t("ora c'è un file");
    unsigned long long misura = 0;
    long long tempo = 0;
    if (std::sscanf(trovato.c_str(), "%llu %lld", &misura, &tempo) == 2) {
        char quando[32] = "?";
        const time_t t0 = static_cast<time_t>(tempo);
        struct tm tm {};
        if (::localtime_r(&t0, &tm)) std::strftime(quando, sizeof quando, "%Y-%m-%d %H:%M:%S", &tm);
        return t("ora {byte} byte, modificato {quando}",
                 {{"byte", std::to_string(misura)}, {"quando", quando}});
    }
    return utf8_valido(trovato);
}

// L'esito di un file dal suo record (e da quelli prima, come non_tenuto).
void esito_da_record(Esito& es, const std::string& locale, const EsitoVoce& e) {
    const std::string testo = testo_per_utente(e.testo);
    switch (e.passo) {
        case Passo::ok:
            if (auto diversa = _confronta_impronte(locale, e.testo)) {
                es.errore = *diversa;
                return;
            }
            es.stato = es.nuovo ? "nuovo" : "sovrascritto";
            es.errore.reset();
            // Caricato, ma senza la versione di prima: annullare non lo rimette.
            for (const auto& [passo, prima] : e.prima)
                if (passo == Passo::non_tenuto)
                    es.errore = t("versione precedente non tenuta, non si potrà annullare") +
                                ": " + testo_per_utente(prima);
            return;
        case Passo::cambiato:
            // Non sostituito: qualcuno l'ha cambiato dopo che l'utente l'ha visto.
            es.stato = "cambiato";
            es.errore =
                t("cambiato sul server dopo l'analisi") + " (" + descrivi_trovato(e.testo) + ")";
            return;
        case Passo::conserva:
            es.errore = t("la versione sul server non si può tenere per annullare: non "
                          "sostituito") +
                        ": " + testo;
            return;
        case Passo::attributi: es.errore = t("attributi non applicati") + ": " + testo; return;
        case Passo::sostituzione: es.errore = t("sostituzione non riuscita") + ": " + testo; return;
        case Passo::impronta: es.errore = t("verifica non riuscita") + ": " + testo; return;
        case Passo::sconosciuto: es.errore = t("esito mancante"); return;
        default: es.errore = t("copia sul server non riuscita") + ": " + testo;
    }
}

// Un lotto in una richiesta all'agente.
void colloca_lotto(CaricoMolti& c, const std::vector<size_t>& lotto,
                   const std::vector<std::optional<Atteso>>& attesi, const std::string& versioni) {
    std::vector<FileDaCollocare> file;
    uint64_t byte = 0;
    for (size_t i : lotto) {
        const auto& a = c.esiti[i].attributi;
        const bool con_attributi = a && !a->vuoti();
        file.push_back({c.in_home[i], cartella_di(c.coppie[i].second),
                        ultimo_componente(c.coppie[i].second),
                        con_attributi ? a->proprietario : "", con_attributi ? a->gruppo : "",
                        con_attributi ? a->modo : "", i < attesi.size() ? testo_atteso(attesi[i]) : "",
                        versioni});
        byte += c.misure[i];
    }
    // Copia e impronta di file grandi sul server: il tempo cresce con i byte.
    const double scadenza = Remoto::_TIMEOUT_COMANDO_SECONDI + static_cast<double>(byte) / 20e6;
    if (c.lavoro) c.lavoro->corrente(c.coppie[lotto.front()].second);
    auto r = c.tr.remoto->operazioni().colloca(file, scadenza);
    if (c.lavoro) c.lavoro->fatto(lotto.size());
    for (size_t i : lotto) c.esiti[i].stato = "errore";
    if (r.guasto && r.connessione_caduta) {
        // La richiesta era partita: l'agente può aver collocato una parte del
        // lotto, o tutto, prima che la connessione cadesse.
        for (size_t i : lotto) {
            c.esiti[i].stato = "esito sconosciuto";
            c.esiti[i].errore =
                t("connessione caduta mentre il file veniva collocato") + ": " + *r.guasto;
        }
        Trasferimenti::da_verificare(c.chiave, c.coppie, lotto);
        return;
    }
    if (r.guasto) {
        for (size_t i : lotto) c.esiti[i].errore = t("copia sul server non riuscita") + ": " + *r.guasto;
        return;
    }
    for (size_t k = 0; k < lotto.size(); ++k) {
        const size_t i = lotto[k];
        const EsitoVoce& e = r.voci[k];
        c.arrivato[i] = e.passo != Passo::sconosciuto && e.passo != Passo::cartella;
        esito_da_record(c.esiti[i], c.coppie[i].first, e);
    }
}

}  // namespace

std::string testo_atteso(const std::optional<Atteso>& atteso) {
    if (!atteso) return "";
    if (atteso->assente) return "assente";
    std::string s = std::to_string(atteso->dimensione) + " " + std::to_string(atteso->modificato);
    if (!atteso->impronta.empty()) s += " " + atteso->impronta;
    return s;
}

// Alcune richieste insieme: copia e impronta costano disco e processore. A lotti,
// non tutto in quattro richieste: un annullamento o una connessione caduta
// lasciano fuori solo i lotti non ancora chiesti, e di quelli in corso si sa quali
// file erano (al più un lotto per richiesta).
void colloca_tutti(CaricoMolti& c, const std::vector<std::optional<Atteso>>& attesi,
                   const std::string& versioni) {
    std::vector<size_t> quali;
    for (size_t i = 0; i < c.n; ++i)
        if (!c.fatto[i]) quali.push_back(i);
    const size_t richieste = std::min<size_t>(4, quali.size());
    const size_t per_lotto =
        std::clamp<size_t>((quali.size() + richieste - 1) / std::max<size_t>(richieste, 1), 1,
                           FILE_PER_LOTTO);
    std::vector<std::vector<size_t>> lotti;
    uint64_t byte_lotto = 0;
    for (size_t i : quali) {
        if (lotti.empty() || lotti.back().size() >= per_lotto || byte_lotto >= BYTE_PER_LOTTO) {
            lotti.emplace_back();
            byte_lotto = 0;
        }
        lotti.back().push_back(i);
        byte_lotto += c.misure[i];
    }
    std::atomic<size_t> prossimo{0};
    in_parallelo(richieste, richieste, [&](size_t) {
        for (size_t g; (g = prossimo++) < lotti.size();) {
            // Un lotto non chiesto non ha toccato niente sul server: annullato, o
            // non iniziato se la connessione non c'è più.
            const bool annullato = Lavoro::annullato(c.lavoro);
            if (annullato || !c.tr.remoto->client->aperta()) {
                for (size_t i : lotti[g]) {
                    c.esiti[i].stato = annullato ? "annullato" : "non iniziato";
                    if (!annullato) c.esiti[i].errore = t("connessione caduta");
                }
                continue;
            }
            colloca_lotto(c, lotti[g], attesi, versioni);
        }
    });
}

}  // namespace ormeggio::caricamento
