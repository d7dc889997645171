#include "browser/annullamento.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/esadecimale.h"
#include "base/i18n.h"
#include "base/quotatura.h"
#include "base/utf8.h"

namespace ormeggio::annullamento {

namespace {

RispostaAgente chiedi(Remoto& r, const std::vector<std::string>& argomenti,
                      const std::string& descrizione) {
    auto risposta = r.chiedi_agente(argomenti, descrizione, std::string("versioni"));
    if (!risposta.codice)
        throw std::runtime_error(risposta.guasto.value_or(t("l'agente sul server si è fermato")));
    if (*risposta.codice != 0) {
        std::string e(senza_spazi(utf8_valido(risposta.errori)));
        throw std::runtime_error(testo_agente(
            e.empty() ? t("uscita {codice}", {{"codice", std::to_string(*risposta.codice)}}) : e));
    }
    return risposta;
}

std::vector<std::string> campi(const std::string& s) {
    std::vector<std::string> r;
    size_t k = 0;
    for (;;) {
        const size_t a = s.find('\t', k);
        r.push_back(s.substr(k, a - k));
        if (a == std::string::npos) return r;
        k = a + 1;
    }
}

}  // namespace

// Secondi (12 cifre) e microsecondi: due caricamenti nello stesso secondo restano in
// ordine. Un nome di prima, con i soli secondi, va prima di quelli del suo secondo.
std::string nome_lavoro_nuovo() {
    static std::atomic<long long> ultimo{0};
    const auto adesso = std::chrono::system_clock::now().time_since_epoch();
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(adesso).count();
    // Nello stesso microsecondo (o con l'orologio che torna indietro) il nome nuovo
    // resta dopo il precedente.
    long long prima = ultimo.load(), nuovo = 0;
    do {
        nuovo = std::max(us, prima + 1);
    } while (!ultimo.compare_exchange_weak(prima, nuovo));
    us = nuovo;
    char nome[64];
    std::snprintf(nome, sizeof nome, "%012lld%06lld-%s", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000), segno_casuale().c_str());
    return nome;
}

std::optional<std::string> descrivi_lavoro(Remoto& r, const std::string& lavoro,
                                           const std::string& descrizione,
                                           const std::vector<std::string>& cartelle_create) {
    std::vector<std::string> argomenti{"versioni", "apri", lavoro, descrizione};
    argomenti.insert(argomenti.end(), cartelle_create.begin(), cartelle_create.end());
    try {
        chiedi(r, argomenti, "versioni apri " + q(lavoro));
        return std::nullopt;
    } catch (const std::exception& e) {
        return utf8_valido(e.what());
    }
}

std::vector<Lavoro> lavori(Remoto& r) {
    auto risposta = chiedi(r, {"versioni", "elenco"}, "versioni elenco");
    std::vector<Lavoro> elenco;
    for (const auto& rec : record_agente(risposta.uscita)) {
        if (rec.passo != "lavoro") continue;
        auto c = campi(rec.testo);
        if (c.size() != 4) continue;
        Lavoro l;
        l.nome = c[0];
        l.quando = std::atoll(c[0].substr(0, 12).c_str());
        l.file_tenuti = std::strtoull(c[1].c_str(), nullptr, 10);
        l.byte = std::strtoull(c[2].c_str(), nullptr, 10);
        l.descrizione = utf8_valido(da_esadecimale(c[3]).value_or(""));
        elenco.push_back(std::move(l));
    }
    return elenco;
}

EsitoAnnullamento annulla(Remoto& r, const std::string& lavoro) {
    auto risposta = chiedi(r, {"versioni", "annulla", lavoro}, "versioni annulla " + q(lavoro));
    EsitoAnnullamento e;
    for (const auto& rec : record_agente(risposta.uscita)) {
        const std::string p = utf8_valido(rec.testo);
        if (rec.passo == "ripristinato") e.ripristinati.push_back(p);
        else if (rec.passo == "tolto") e.tolti.push_back(p);
        else if (rec.passo == "tolta") e.cartelle_tolte.push_back(p);
        else if (rec.passo == "cambiato") e.cambiati.push_back(p);
        else if (rec.passo == "non_tenuto")
            e.errori.push_back(p + ": " + t("versione precedente non tenuta: lasciato com'è"));
        else e.errori.push_back(testo_agente(rec.testo));
    }
    return e;
}

std::vector<std::string> sfoltisci(Remoto& r, size_t lavori_massimi, uint64_t byte_massimi) {
    auto risposta = chiedi(r,
                           {"versioni", "sfoltisci", std::to_string(lavori_massimi),
                            std::to_string(byte_massimi)},
                           "versioni sfoltisci");
    std::vector<std::string> tolti;
    for (const auto& rec : record_agente(risposta.uscita))
        if (rec.passo == "tolto") tolti.push_back(rec.testo);
    return tolti;
}

}  // namespace ormeggio::annullamento
