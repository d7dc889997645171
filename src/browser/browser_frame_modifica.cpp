// Modifica e Visualizza di un file del server nel proprio editor: l'apertura su
// un thread, un evento per salvataggio nella riga di stato, la domanda quando il
// file è cambiato sul server, la finestra dei file in modifica, e la fine di tutte
// le modifiche prima di chiudere la connessione.
#include "tk/tk.h"

#include <thread>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "browser/browser_frame.h"
#include "browser/modifica.h"
#include "remote/remoto_pane.h"

namespace ormeggio {

namespace {

// Wraps a callback as a Tk command registered under proprietario. The frame is held weakly, and
// the callback is skipped once the frame is gone.
tk::Obj comando_b(const std::weak_ptr<BrowserFrame>& debole, const std::string& proprietario,
                  std::function<void(BrowserFrame&)> fn) {
    return tk::Obj(tk::comando(
        [debole, fn](const std::vector<std::string>&) {
            if (auto b = debole.lock()) fn(*b);
        },
        proprietario));
}

}  // namespace

// Creates the Modifiche object on the shared transfers. Its events may arrive from any thread, so
// each is posted to the UI thread before _evento_modifica sees it. F3 opens the selected file
// read-only and F4 opens it for editing.
void BrowserFrame::_prepara_modifiche(const std::string& barra) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    modifiche = std::make_shared<Modifiche>(trasferimenti, [debole](const EventoModifica& e) {
        tk::sul_thread_ui(debole, [debole, e] {
            if (auto b = debole.lock()) b->_evento_modifica(e);
        });
    });
    // The button starts with empty text and is not packed. _aggiorna_modifiche packs it once a
    // file is being edited.
    btn_modifiche = barra + ".modifiche";
    tk::chiama("button", btn_modifiche, "-text", "", "-command",
               comando_b(debole, percorso, [](BrowserFrame& b) { b.mostra_modifiche(); }));
    pannello_remoto->aggiungi_tasto("<F3>", [debole] {
        if (auto b = debole.lock()) b->_modifica_selezione(true);
    });
    pannello_remoto->aggiungi_tasto("<F4>", [debole] {
        if (auto b = debole.lock()) b->_modifica_selezione(false);
    });
}

// If voce_unica returns nothing, nothing happens. Folders are refused. Opening runs on a thread,
// and success only closes the status operation, since later saves arrive as events.
void BrowserFrame::_modifica_selezione(bool sola_lettura) {
    const std::string titolo = sola_lettura ? t("Visualizza") : t("Modifica");
    auto v = pannello_remoto->voce_unica(titolo);
    if (!v) return;
    if (v->e_cartella) {
        tk::informa(titolo, t("{nome} è una cartella: scegli un file.", {{"nome", v->nome}}),
                    percorso);
        return;
    }
    const std::string remoto = unisci(pannello_remoto->percorso, v->nome_grezzo);
    _operazione_iniziata(t("Apro {percorso}…", {{"percorso", utf8_valido(remoto)}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    // The modifiche pointer is captured by copy, so the object stays alive while opening even if
    // the frame goes away.
    std::thread([debole, m = modifiche, remoto, sola_lettura, titolo] {
        std::optional<std::string> errore;
        try {
            m->apri(remoto, sola_lettura);
        } catch (const std::exception& e) {
            errore = utf8_valido(e.what());
        }
        tk::sul_thread_ui(debole, [debole, errore, remoto, titolo] {
            auto b = debole.lock();
            if (!b) return;
            if (!errore) {
                b->_operazione_finita();
                return;
            }
            const std::string testo = t("{percorso} non aperto: {e}",
                                        {{"percorso", utf8_valido(remoto)}, {"e", *errore}});
            b->_operazione_finita(testo, "red");
            tk::errore(titolo, testo, b->percorso);
        });
    }).detach();
}

// Saved events show in green, errors and conflicts in red, and everything else in black. The
// button count is refreshed for every event.
void BrowserFrame::_evento_modifica(const EventoModifica& e) {
    using Tipo = EventoModifica::Tipo;
    const std::string colore = e.tipo == Tipo::salvato ? "green"
                               : e.tipo == Tipo::errore || e.tipo == Tipo::conflitto ? "red"
                                                                                     : "black";
    _stato(e.testo, colore);
    _aggiorna_modifiche();
    // The remote listing is refreshed only when the saved file lies in the folder on show and no
    // other job is running (_occupato). The event's text and colour are passed along to the
    // refresh.
    if (e.tipo == Tipo::salvato && pannello_remoto &&
        cartella_di(e.percorso_remoto) == pannello_remoto->percorso && !_occupato)
        pannello_remoto->aggiorna(e.testo, colore);
    // A conflict opens the question dialog for that edit's id.
    if (e.tipo == Tipo::conflitto) _chiedi_conflitto(e.id, e.percorso_remoto);
}

// Three buttons resolve the id with a choice and close the dialog. "Mostra differenze" has no
// choice and leaves the dialog open, so the user can still decide afterwards.
void BrowserFrame::_chiedi_conflitto(unsigned long id, const std::string& percorso_remoto) {
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    const std::string w = tk::nuovo_nome(percorso, "conflitto");
    tk::chiama("toplevel", w);
    tk::chiama("wm", "title", w, t("Cambiato sul server"));
    tk::chiama("wm", "transient", w, tk::chiama("winfo", "toplevel", percorso));
    tk::chiama("label", w + ".testo", "-justify", "left", "-wraplength", "360p", "-text",
               t("{percorso} è cambiato sul server da quando l'hai aperto (o non c'è più).\n\n"
                 "Il tuo salvataggio non è stato caricato. Che cosa faccio?",
                 {{"percorso", utf8_valido(percorso_remoto)}}));
    tk::chiama("pack", w + ".testo", "-padx", 14, "-pady", 12, "-anchor", "w");
    const std::string pulsanti = w + ".pulsanti";
    tk::chiama("frame", pulsanti);
    tk::chiama("pack", pulsanti, "-padx", 10, "-pady", tk::Obj{0, 12});
    // scegli captures locals by reference and runs only during this call. The command it builds
    // copies w, id, scelta and the path, because it runs later.
    auto scegli = [&](const std::string& nome, const std::string& testo,
                      std::optional<SceltaConflitto> scelta) {
        tk::chiama("button", pulsanti + "." + nome, "-text", testo, "-command",
                   comando_b(debole, w, [w, id, scelta, percorso_remoto](BrowserFrame& b) {
                       if (!scelta) {
                           b._mostra_differenze(id, percorso_remoto);
                           return;
                       }
                       b.modifiche->risolvi(id, *scelta);
                       tk::chiama("destroy", w);
                   }));
        tk::chiama("pack", pulsanti + "." + nome, "-side", "left", "-padx", 4);
    };
    scegli("sovrascrivi", t("Sovrascrivi"), SceltaConflitto::sovrascrivi);
    scegli("differenze", t("Mostra differenze"), std::nullopt);
    scegli("accanto", t("Salva accanto"), SceltaConflitto::accanto);
    scegli("lascia", t("Non ora"), SceltaConflitto::lascia);
    // Chiudere la finestra vale "Non ora": nessuna scelta è presa al posto dell'utente.
    tk::chiama("wm", "protocol", w, "WM_DELETE_WINDOW",
               tk::Obj{tk::Obj(pulsanti + ".lascia"), tk::Obj("invoke")});
    // Escape also invokes "Non ora", just like closing the window.
    tk::chiama("bind", w, "<Escape>", tk::Obj{tk::Obj(pulsanti + ".lascia"), tk::Obj("invoke")});
    // Focus starts on "Non ora", the choice that changes nothing.
    tk::chiama("focus", pulsanti + ".lascia");
}

// m->differenze(id) runs on a thread. If it throws, the error text replaces the diff and ok is
// false, which shows an error dialog instead of the window.
void BrowserFrame::_mostra_differenze(unsigned long id, const std::string& percorso_remoto) {
    _operazione_iniziata(t("Confronto {percorso} con il server…",
                           {{"percorso", utf8_valido(percorso_remoto)}}));
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    std::thread([debole, m = modifiche, id, percorso_remoto] {
        std::string testo;
        bool ok = true;
        try {
            testo = m->differenze(id);
        } catch (const std::exception& e) {
            testo = utf8_valido(e.what());
            ok = false;
        }
        tk::sul_thread_ui(debole, [debole, testo, ok, percorso_remoto] {
            auto b = debole.lock();
            if (!b) return;
            b->_operazione_finita();
            if (!ok) {
                tk::errore(t("Mostra differenze"), testo, b->percorso);
                return;
            }
            const std::string w = tk::nuovo_nome(b->percorso, "differenze");
            tk::chiama("toplevel", w);
            tk::chiama("wm", "title", w,
                       t("Differenze: {percorso}", {{"percorso", utf8_valido(percorso_remoto)}}));
            tk::chiama("text", w + ".testo", "-wrap", "none", "-width", 100, "-height", 30,
                       "-font", "TkFixedFont");
            tk::chiama("pack", w + ".testo", "-fill", "both", "-expand", 1);
            tk::chiama(w + ".testo", "insert", "end", testo);
            // Colori delle righe tolte e aggiunte, trovate come testo (mai eseguite).
            tk::chiama(w + ".testo", "tag", "configure", "tolta", "-foreground", "#b00020");
            tk::chiama(w + ".testo", "tag", "configure", "aggiunta", "-foreground", "#006400");
            int riga = 1;
            for (size_t k = 0; k < testo.size(); ++riga) {
                const size_t fine = testo.find('\n', k);
                const char c = testo[k];
                const bool intestazione = testo.compare(k, 3, "---") == 0 ||
                                          testo.compare(k, 3, "+++") == 0;
                if (!intestazione && (c == '-' || c == '+'))
                    tk::chiama(w + ".testo", "tag", "add", c == '-' ? "tolta" : "aggiunta",
                               std::to_string(riga) + ".0", std::to_string(riga) + ".end");
                // A last line without a newline ends the loop. A text ending in a newline ends it
                // through k reaching testo.size().
                if (fine == std::string::npos) break;
                k = fine + 1;
            }
            // The widget becomes read-only after the text and tags are in place.
            tk::chiama(w + ".testo", "configure", "-state", "disabled");
            tk::chiama("bind", w, "<Escape>", tk::Obj{tk::Obj("destroy"), tk::Obj(w)});
        });
    }).detach();
}

// With no files open the button is hidden. Otherwise it shows the count and is packed before the
// disconnect button, but only when Tk does not already manage it (an empty winfo manager result).
void BrowserFrame::_aggiorna_modifiche() {
    if (!modifiche || !tk::esiste(btn_modifiche)) return;
    const auto elenco = modifiche->elenco();
    if (elenco.empty()) {
        tk::chiama("pack", "forget", btn_modifiche);
    } else {
        tk::chiama(btn_modifiche, "configure", "-text",
                   t("✎ File in modifica: {n}", {{"n", std::to_string(elenco.size())}}));
        if (tk::chiama("winfo", "manager", btn_modifiche).empty())
            tk::chiama("pack", btn_modifiche, "-side", "right", "-padx", 8, "-before",
                       btn_disconnetti);
    }
    if (finestra_modifiche.empty() || !tk::esiste(finestra_modifiche)) return;
    // The open window's tree is emptied and refilled, one row per file. Each row's id is the edit
    // id, which termina parses back to a number.
    tk::chiama(tree_modifiche, "delete", tk::chiama_obj({tree_modifiche, "children", ""}));
    for (const auto& i : elenco) {
        // Status priority: a conflict wins over uploading, uploading wins over read-only, and "in
        // modifica" is the fallback.
        const std::string stato = i.in_conflitto     ? t("cambiato sul server")
                                  : i.in_caricamento ? t("caricamento…")
                                  : i.sola_lettura   ? t("sola lettura")
                                                     : t("in modifica");
        tk::chiama(tree_modifiche, "insert", "", "end", "-id", std::to_string(i.id), "-text",
                   utf8_valido(i.percorso_remoto), "-values", tk::Obj{tk::Obj(stato)});
    }
}

// If the window already exists it is raised and refreshed rather than created again.
// finestra_modifiche and tree_modifiche keep the names that _aggiorna_modifiche uses.
void BrowserFrame::mostra_modifiche() {
    if (!finestra_modifiche.empty() && tk::esiste(finestra_modifiche)) {
        tk::chiama("raise", finestra_modifiche);
        _aggiorna_modifiche();
        return;
    }
    std::weak_ptr<BrowserFrame> debole = weak_from_this();
    finestra_modifiche = tk::nuovo_nome(percorso, "modifiche");
    const std::string& w = finestra_modifiche;
    tk::chiama("toplevel", w);
    tk::chiama("wm", "title", w, t("File in modifica"));
    tree_modifiche = w + ".elenco";
    tk::chiama("ttk::treeview", tree_modifiche, "-columns", tk::Obj{tk::Obj("stato")}, "-height",
               8, "-selectmode", "extended");
    tk::chiama(tree_modifiche, "heading", "#0", "-text", t("File sul server"));
    tk::chiama(tree_modifiche, "heading", "stato", "-text", t("Stato"));
    tk::chiama(tree_modifiche, "column", "#0", "-width", 420);
    tk::chiama("pack", tree_modifiche, "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8);
    const std::string pulsanti = w + ".pulsanti";
    tk::chiama("frame", pulsanti);
    tk::chiama("pack", pulsanti, "-pady", tk::Obj{0, 8});
    // termina ends each selected edit, parsing the tree ids back to numbers, then refreshes. It is
    // bound to both the button and the Delete key.
    auto termina = comando_b(debole, w, [](BrowserFrame& b) {
        for (const auto& id : tk::chiama_obj({b.tree_modifiche, "selection"}).lista())
            b.modifiche->termina(std::strtoul(id.c_str(), nullptr, 10));
        b._aggiorna_modifiche();
    });
    tk::chiama("button", pulsanti + ".termina", "-text", t("Termina modifica"), "-command",
               termina);
    tk::chiama("pack", pulsanti + ".termina", "-side", "left", "-padx", 4);
    tk::chiama("button", pulsanti + ".chiudi", "-text", t("Chiudi"), "-command",
               tk::Obj{tk::Obj("destroy"), tk::Obj(w)});
    tk::chiama("pack", pulsanti + ".chiudi", "-side", "left", "-padx", 4);
    tk::chiama("bind", tree_modifiche, "<Delete>", termina);
    tk::chiama("bind", w, "<Escape>", tk::Obj{tk::Obj("destroy"), tk::Obj(w)});
    _aggiorna_modifiche();
    tk::chiama("focus", tree_modifiche);
}

// Returns false when no file is open. In that case termina_tutte is still called, without a
// callback, and poi is never called. Returns true while waiting, and poi then runs on the UI
// thread once every edit has finished.
bool BrowserFrame::chiudi_modifiche(std::function<void()> poi) {
    if (!modifiche || modifiche->numero() == 0) {
        if (modifiche) modifiche->termina_tutte();
        return false;
    }
    _operazione_iniziata(t("Attendo che i file in modifica arrivino sul server…"));
    modifiche->termina_tutte([poi] { tk::sul_thread_ui(poi); });
    return true;
}

}  // namespace ormeggio
