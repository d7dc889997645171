#include "browser/annullamento.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/i18n.h"
#include "base/utf8.h"

namespace ormeggio::annullamento {

namespace {

// Un lavoro che l'agente non ha potuto fare: eccezione con il motivo.
EsitoRichiesta riuscita(EsitoRichiesta e) {
    if (e.guasto) throw std::runtime_error(*e.guasto);
    return e;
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
    return r.operazioni().apri_lavoro(lavoro, descrizione, cartelle_create);
}

std::vector<Lavoro> lavori(Remoto& r) {
    auto [tenuti, guasto] = r.operazioni().lavori();
    if (guasto) throw std::runtime_error(*guasto);
    std::vector<Lavoro> elenco;
    for (auto& l : tenuti)
        elenco.push_back({std::move(l.nome), l.quando, static_cast<size_t>(l.file_tenuti), l.byte,
                          std::move(l.descrizione)});
    return elenco;
}

EsitoAnnullamento annulla(Remoto& r, const std::string& lavoro) {
    auto risposta = riuscita(r.operazioni().annulla_lavoro(lavoro));
    EsitoAnnullamento e;
    for (const auto& v : risposta.voci) {
        const std::string p = utf8_valido(v.testo);
        switch (v.passo) {
            case Passo::ripristinato: e.ripristinati.push_back(p); break;
            case Passo::tolto: e.tolti.push_back(p); break;
            case Passo::tolta: e.cartelle_tolte.push_back(p); break;
            case Passo::cambiato: e.cambiati.push_back(p); break;
            case Passo::non_tenuto:
                e.errori.push_back(p + ": " + t("versione precedente non tenuta: lasciato com'è"));
                break;
            default: e.errori.push_back(testo_per_utente(v.testo));
        }
    }
    return e;
}

std::vector<std::string> sfoltisci(Remoto& r, size_t lavori_massimi, uint64_t byte_massimi) {
    auto risposta = riuscita(r.operazioni().sfoltisci(lavori_massimi, byte_massimi));
    std::vector<std::string> tolti;
    for (const auto& v : risposta.voci)
        if (v.passo == Passo::tolto) tolti.push_back(v.testo);
    return tolti;
}

}  // namespace ormeggio::annullamento
