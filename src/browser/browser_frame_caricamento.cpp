// "Carica →": la selezione locale nella cartella remota mostrata, su un thread;
// alla fine lo stato, l'elenco remoto aggiornato e il riepilogo.
#include "tk/tk.h"

#include <charconv>
#include <exception>
#include <set>
#include <thread>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/browser_frame.h"
#include "browser/caricamento.h"
#include "browser/locale_pane.h"
#include "browser/riepilogo.h"
#include "browser/trasferimenti.h"
#include "remote/registro.h"
#include "remote/remoto_pane.h"

namespace ormeggio {

void BrowserFrame::_carica_selezione() {
    auto selezionati = pannello_locale->selezione_correnti();
    if (selezionati.empty()) {
        tk::informa(t("Nessuna selezione"),
                    t("Seleziona uno o più file/cartelle nel pannello locale."), percorso);
        return;
    }
    const std::string destinazione = pannello_remoto->percorso;
    const std::string n = std::to_string(selezionati.size());
    registro::intestazione("carico " + n + " elemento/i in " + utf8_valido(destinazione));
    auto lavoro = std::make_shared<Lavoro>();
    _segui_lavoro(lavoro, t("Carico {n} elemento/i su {destinazione}…",
                            {{"n", n}, {"destinazione", utf8_valido(destinazione)}}));
    // La lista della riga delle esclusioni, proprio quella che l'utente vede.
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    const bool conserva = _conserva_versioni();
    auto attesi = _come_elencati(selezionati, destinazione);
    std::thread([debole, tr = trasferimenti, selezionati, destinazione,
                 modelli = esclusioni, conserva, lavoro, attesi = std::move(attesi)] {
        std::vector<Esito> esiti;
        std::string versioni;
        auto risultati =
            caricamento::carica_selezione(*tr, selezionati, destinazione, modelli,
                                          conserva ? &versioni : nullptr, lavoro.get(), &attesi);
        for (size_t i = 0; i < selezionati.size(); ++i) {
            if (auto* errore = std::get_if<std::string>(&risultati[i])) {
                Esito fallito;
                fallito.percorso = utf8_valido(selezionati[i]);
                fallito.stato = "errore";
                fallito.errore = *errore;
                esiti.push_back(std::move(fallito));
                continue;
            }
            auto& parte = std::get<std::vector<Esito>>(risultati[i]);
            esiti.insert(esiti.end(), std::make_move_iterator(parte.begin()),
                         std::make_move_iterator(parte.end()));
        }
        tk::sul_thread_ui(debole, [debole, esiti = std::move(esiti), versioni] {
            if (auto b = debole.lock()) b->_upload_completato(esiti, versioni);
        });
    }).detach();
}

// I file selezionati che la cartella remota elencata già mostra, com'erano
// nell'elenco (misura e data): il caricamento non sostituisce quelli che nel
// frattempo qualcuno ha cambiato sul server. Un nome che l'elenco non mostra non
// si controlla (un file nascosto o filtrato c'è anche se non si vede), e neppure
// un elenco che si sta rifacendo: è di prima dell'ultimo lavoro di chi lo guarda.
std::map<std::string, Atteso> BrowserFrame::_come_elencati(const std::vector<std::string>& selezionati,
                                                           const std::string& destinazione) const {
    std::map<std::string, Atteso> attesi;
    if (!pannello_remoto || pannello_remoto->percorso != destinazione ||
        pannello_remoto->elenco_in_corso())
        return attesi;
    std::set<std::string> nomi;
    for (std::string s : selezionati) {
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        nomi.insert(ultimo_componente(s));
    }
    for (const auto& v : pannello_remoto->tutte_le_voci()) {
        if (v.e_cartella || v.collegamento || v.secondi <= 0 || !nomi.count(v.nome_grezzo)) continue;
        Atteso a;
        auto [fine, ec] = std::from_chars(v.dimensione.data(), v.dimensione.data() + v.dimensione.size(),
                                          a.dimensione);
        if (ec != std::errc() || fine != v.dimensione.data() + v.dimensione.size()) continue;
        a.modificato = v.secondi;
        attesi.emplace(unisci(destinazione, v.nome_grezzo), a);
    }
    return attesi;
}

void BrowserFrame::_upload_completato(const std::vector<Esito>& esiti,
                                      const std::string& versioni) {
    _lavoro_finito();
    if (!versioni.empty()) _lavori_miei.push_back(versioni);
    auto gruppi = per_stato(esiti);
    size_t falliti = 0, fermati = 0, sconosciuti = 0, riusciti = 0, cambiati = 0;
    for (const auto& [stato, lista] : gruppi) {
        if (stato == "errore") falliti = lista.size();
        if (stato == "cambiato") cambiati = lista.size();
        if (stato == "annullato" || stato == "non iniziato") fermati += lista.size();
        if (stato == "esito sconosciuto") sconosciuti = lista.size();
        if (stato == "nuovo" || stato == "sovrascritto" || stato == "già al posto")
            riusciti += lista.size();
    }
    // Prima l'elenco remoto, che annuncia "Carico …", poi l'esito: così è l'esito
    // a restare nella riga di stato, e l'indicatore di lavoro dura fino alla fine
    // dell'elenco (che chiude senza messaggio).
    pannello_remoto->aggiorna();
    if (sconosciuti)
        _stato(t("Caricamento interrotto: {fatti} file collocati e verificati, {sconosciuti} con "
                 "esito sconosciuto, {fermi} non collocati.",
                 {{"fatti", std::to_string(riusciti)},
                  {"sconosciuti", std::to_string(sconosciuti)},
                  {"fermi", std::to_string(fermati + falliti)}}),
               "red");
    else if (fermati)
        _stato(t("Caricamento fermato: {fatti} file collocati e verificati, {fermi} non collocati.",
                 {{"fatti", std::to_string(riusciti)}, {"fermi", std::to_string(fermati)}}),
               falliti ? "red" : "#b35900");
    else if (falliti)
        _stato(t("Caricamento completato con {n} errore/i.", {{"n", std::to_string(falliti)}}),
               "red");
    else if (cambiati)
        _stato(t("Caricamento completato; {n} file cambiati sul server nel frattempo non sono "
                 "stati sostituiti.",
                 {{"n", std::to_string(cambiati)}}),
               "#b35900");
    else
        _stato(t("Caricamento completato."), "green");
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    FinestraRiepilogo::Azioni azioni;
    if (!versioni.empty())
        azioni.annulla = [debole, versioni] {
            if (auto b = debole.lock()) b->annulla_caricamento(versioni);
        };
    azioni.rianalizza = [debole] {
        if (auto b = debole.lock()) b->_analizza();
    };
    FinestraRiepilogo::crea(percorso, gruppi, azioni);
}

}  // namespace ormeggio
