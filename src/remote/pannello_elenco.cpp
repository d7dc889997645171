/*
 * Builds a Tk panel that lists one remote folder: a title, a toolbar with path entry, a filter
 * row, a scrollable treeview and a status label. All entries of the folder live in _tutte, and the
 * rows shown live in _voci. Each tree item id is the decimal index into _voci, which is why every
 * sort, filter or hidden-files change goes through _mostra and then reselects by raw name. Tk
 * commands are made through weak pointers to the panel, so a callback that fires after the panel
 * is gone does nothing. The context menu and its commands are rebuilt every time it opens.
 */
#include "tk/tk.h"
#include "remote/pannello_elenco.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <tuple>

#include "base/i18n.h"
#include "base/percorsi.h"
#include "base/utf8.h"
#include "remote/colonne.h"
#include "remote/operazioni_file.h"
#include "remote/scorrimento.h"
#include "sessions/impostazioni.h"

namespace ormeggio {

namespace {

// In minuscolo per ogni lettera Unicode, non solo ASCII: "Über" e "über" devono
// stare vicini. Il nome arriva già come UTF-8 valido.
std::string minuscolo(const std::string& s) {
    // Created once for the process. If newlocale fails, utf8 is null and every byte goes through
    // plain tolower, so only ASCII is lowered.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80 || !utf8) {
            r += static_cast<char>(std::tolower(c));
            ++i;
            continue;
        }
        // The length comes from the lead byte. A stray continuation byte (0x80–0xBF) gives n == 1
        // and is copied unchanged, as is a sequence cut off at the end of the string.
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (n == 1 || i + n > s.size()) {
            r += s[i++];
            continue;
        }
        // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For example, "Ü" is C3 9C, so cp = (0x03 << 6) | 0x1C = 0xDC. towlower_l
        // gives 0xFC, which is written back as C3 BC, "ü".
        char32_t cp = c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
        // The lowered code point is re-encoded by its own value, so its length in bytes may differ
        // from the input's and r can differ in size from s.
        if (cp < 0x80) {
            r += static_cast<char>(cp);
        } else if (cp < 0x800) {
            r += static_cast<char>(0xC0 | (cp >> 6));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            r += static_cast<char>(0xE0 | (cp >> 12));
            r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            r += static_cast<char>(0xF0 | (cp >> 18));
            r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (cp & 0x3F));
        }
        i += n;
    }
    return r;
}

}  // namespace

// The filler goes first, while the tree it fills still exists. Once Tk is no longer initialized
// nothing else is touched, and failures to delete menu commands are swallowed so the destructor
// cannot throw.
PannelloElenco::~PannelloElenco() {
    _riempitore.reset();
    if (!tk::inizializzato()) return;
    for (const auto& c : _comandi_menu) {
        try {
            tk::elimina_comando(c);
        } catch (...) {
        }
    }
    if (!frame.empty() && tk::esiste(frame)) tk::chiama("destroy", frame);
}

// weak_from_this is empty unless the panel is owned by a shared_ptr, and then every command built
// here silently does nothing. The lock also turns a click that arrives after destruction into a
// no-op.
std::string PannelloElenco::_comando(std::function<void(PannelloElenco&)> fn) {
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    return tk::comando(
        [debole, fn = std::move(fn)](const std::vector<std::string>&) {
            if (auto p = debole.lock()) fn(*p);
        },
        frame);
}

// The pack order (title, bar, filter, list, status) is the order on screen. The status label is
// packed after the list, which expands, so it stays at the bottom.
void PannelloElenco::_costruisci(const std::string& master, const std::string& titolo) {
    frame = tk::nuovo_nome(master, "pannello");
    tk::chiama("frame", frame);
    label_titolo = frame + ".titolo";
    tk::chiama("label", label_titolo, "-text", titolo, "-font", tk::carattere(11, true));
    tk::chiama("pack", label_titolo, "-anchor", "w", "-padx", 8, "-pady", tk::Obj{6, 0});
    _costruisci_barra();
    _costruisci_filtro();
    _costruisci_elenco();

    label_stato = frame + ".stato";
    tk::chiama("label", label_stato, "-text", "", "-anchor", "w");
    tk::chiama("pack", label_stato, "-fill", "x", "-padx", 8, "-pady", tk::Obj{0, 6});
}

// Su, Aggiorna, il percorso con Vai, Elimina.
void PannelloElenco::_costruisci_barra() {
    const std::string barra = frame + ".barra";
    tk::chiama("frame", barra);
    tk::chiama("pack", barra, "-fill", "x", "-padx", 8, "-pady", 6);
    btn_su = barra + ".su";
    tk::chiama("button", btn_su, "-text", t("⬆ Su"), "-command",
               _comando([](PannelloElenco& p) { p.vai_su(); }));
    tk::chiama("pack", btn_su, "-side", "left");
    btn_aggiorna = barra + ".aggiorna";
    tk::chiama("button", btn_aggiorna, "-text", t("⟳ Aggiorna"), "-command",
               _comando([](PannelloElenco& p) { p._azione_aggiorna(); }));
    tk::chiama("pack", btn_aggiorna, "-side", "left", "-padx", tk::Obj{6, 0});
    var_percorso = std::make_unique<tk::Variabile>(percorso);
    entry_percorso = barra + ".percorso";
    // One command serves both Return in the entry and the Vai button. It trims spaces from the
    // typed path before navigating.
    auto vai = _comando(
        [](PannelloElenco& p) { p.vai_a(std::string(senza_spazi(p.var_percorso->get()))); });
    // Stretto quanto chiede: prende comunque tutto lo spazio libero, e su una finestra
    // stretta cede lui invece di tagliare "Elimina".
    tk::chiama("entry", entry_percorso, "-textvariable", var_percorso->nome(), "-width", 8);
    tk::chiama("bind", entry_percorso, "<Return>", vai);
    btn_vai = barra + ".vai";
    tk::chiama("button", btn_vai, "-text", t("Vai"), "-command", vai);
    btn_elimina = barra + ".elimina";
    tk::chiama("button", btn_elimina, "-text", t("🗑 Elimina"), "-foreground", "#b00020",
               "-command", _comando([](PannelloElenco& p) { p._azione_elimina(); }));
    // Il campo, che si allarga, sta già fra "Aggiorna" e "Vai": disposto per ultimo è
    // lui a cedere quando la barra è stretta (schermo fitto), non i pulsanti.
    tk::chiama("pack", btn_elimina, "-side", "right", "-padx", tk::Obj{24, 0});
    // Elimina and Vai are packed from the right before the entry, so the expanding entry takes
    // only the space that is left.
    tk::chiama("pack", btn_vai, "-side", "right");
    tk::chiama("pack", entry_percorso, "-side", "left", "-fill", "x", "-expand", 1, "-padx", 8);
    // Su una metà finestra stretta (DPI alti) il campo va a capo sotto i pulsanti,
    // invece di ridursi a pochi pixel.
    static bool proc_a_capo = false;
    // The flag is static, so the Tcl proc is defined once for all panels. Each bar then binds its
    // own widgets to it.
    if (!proc_a_capo) {
        // The needed width is the buttons' requested widths plus the paddings (6 after Aggiorna,
        // 24 before Elimina, 8+8 around the entry) plus the entry. The bar moves the entry and Vai
        // to a second row when narrower than that, and moves them back only at 20 px more. If 500
        // px are needed, it wraps at 499 and unwraps at 520, so a width near the threshold does
        // not flip on every Configure.
        tk::script(R"tcl(
proc ::ormeggio::barra_a_capo {barra campo vai elimina aggiorna su} {
    set riga2 $barra.riga2
    if {![winfo exists $riga2]} { frame $riga2 }
    set a_capo [expr {[winfo manager $riga2] ne ""}]
    set serve [expr {[winfo reqwidth $su] + [winfo reqwidth $aggiorna] + [winfo reqwidth $vai]
                     + [winfo reqwidth $elimina] + 6 + 24 + 16 + [winfo reqwidth $campo]}]
    set largo [winfo width $barra]
    if {!$a_capo && $largo < $serve} {
        pack forget $campo $vai
        pack $riga2 -in $barra -side bottom -fill x -pady {6 0} -before $su
        pack $vai -in $riga2 -side right
        pack $campo -in $riga2 -side left -fill x -expand 1 -padx {0 8}
        # nati prima della riga, le starebbero sotto
        raise $campo $riga2
        raise $vai $riga2
    } elseif {$a_capo && $largo >= $serve + 20} {
        pack forget $campo $vai $riga2
        pack $vai -in $barra -side right -after $elimina
        pack $campo -in $barra -side left -fill x -expand 1 -padx 8 -after $vai
    }
}
)tcl");
        proc_a_capo = true;
    }
    // Built as a Tcl list so each widget path is a separate, quoted word of the bound script.
    tk::chiama("bind", barra, "<Configure>",
               tk::Obj{tk::Obj("::ormeggio::barra_a_capo"), tk::Obj(barra), tk::Obj(entry_percorso),
                       tk::Obj(btn_vai), tk::Obj(btn_elimina), tk::Obj(btn_aggiorna),
                       tk::Obj(btn_su)}
                   .str());
}

// Il filtro rapido e i file nascosti, in una riga sotto la barra.
void PannelloElenco::_costruisci_filtro() {
    const std::string riga_filtro = frame + ".filtro";
    tk::chiama("frame", riga_filtro);
    tk::chiama("pack", riga_filtro, "-fill", "x", "-padx", 8, "-pady", tk::Obj{0, 4});
    tk::chiama("label", riga_filtro + ".etichetta", "-text", t("Filtro:"));
    tk::chiama("pack", riga_filtro + ".etichetta", "-side", "left");
    var_filtro = std::make_unique<tk::Variabile>("");
    entry_filtro = riga_filtro + ".testo";
    tk::chiama("entry", entry_filtro, "-textvariable", var_filtro->nome(), "-width", 8);
    tk::chiama("pack", entry_filtro, "-side", "left", "-fill", "x", "-expand", 1, "-padx", 8);
    // The filter is reapplied on every key release, so the list follows each keystroke.
    tk::chiama("bind", entry_filtro, "<KeyRelease>",
               _comando([](PannelloElenco& p) { p.applica_filtro(); }));
    tk::chiama("bind", entry_filtro, "<Escape>", _comando([](PannelloElenco& p) {
                   p.var_filtro->set("");
                   p.applica_filtro();
                   tk::chiama("focus", p.tree);
               }));
    tk::chiama("bind", entry_filtro, "<Down>",
               _comando([](PannelloElenco& p) { tk::chiama("focus", p.tree); }));
    // The setting is per _chiave. Its default "1" shows hidden files, and any stored value other
    // than "0" also shows them.
    mostra_nascosti = leggi_impostazione(("mostra_nascosti_" + _chiave).c_str(), "1") != "0";
    var_nascosti = std::make_unique<tk::Variabile>(mostra_nascosti ? "1" : "0");
    check_nascosti = riga_filtro + ".nascosti";
    tk::chiama("checkbutton", check_nascosti, "-text", t("Mostra nascosti"), "-variable",
               var_nascosti->nome(), "-command",
               _comando([](PannelloElenco& p) { p.imposta_nascosti(p.var_nascosti->get_bool()); }));
    tk::chiama("pack", check_nascosti, "-side", "right");
}

void PannelloElenco::_costruisci_elenco() {
    std::vector<tk::Obj> colonne_obj(colonne::COLONNE.begin(), colonne::COLONNE.end());
    auto [contenitore, albero] = scorrimento::treeview_scorrevole(
        frame, {"-columns", tk::Obj(colonne_obj), "-selectmode", "extended"});
    tree = albero;
    colonne::configura(tree);
    scorrimento::accorcia_testi(tree);
    // c is captured by value, so each heading sorts by its own column.
    for (const auto& c : std::vector<std::string>{"#0", "tipo", "permessi", "proprietario",
                                                  "dimensione", "modificato"})
        tk::chiama(tree, "heading", c, "-command",
                   _comando([c](PannelloElenco& p) { p.ordina_per(c); }));
    tk::chiama("pack", contenitore, "-fill", "both", "-expand", 1, "-padx", 8);
    tk::chiama("bind", tree, "<Double-1>", _comando([](PannelloElenco& p) { p._doppio_click(); }));
    _lega_tasti();
    _lega_menu();
    menu_contestuale = frame + ".menu";
    tk::chiama("menu", menu_contestuale, "-tearoff", 0);
    // Created last, because it needs the finished tree.
    _riempitore = std::make_unique<Riempitore>(tree);
}

// I tasti dei gestori di file: Invio apre, Backspace sale, Canc elimina (dopo la
// conferma), Ctrl+A seleziona tutto, F5 aggiorna; Maiusc+F10 e Menu aprono il menu.
void PannelloElenco::_lega_tasti() {
    // A plain function pointer is enough because every lambda in the table is captureless.
    struct Tasto {
        const char* sequenza;
        void (*fn)(PannelloElenco&);
    };
    const Tasto tasti[] = {
        {"<Return>", [](PannelloElenco& p) { p.apri_riga_attiva(); }},
        {"<KP_Enter>", [](PannelloElenco& p) { p.apri_riga_attiva(); }},
        {"<BackSpace>", [](PannelloElenco& p) { p.vai_su(); }},
        {"<Delete>", [](PannelloElenco& p) { p._azione_elimina(); }},
        {"<Control-a>", [](PannelloElenco& p) { p.seleziona_tutti(); }},
        {"<Control-A>", [](PannelloElenco& p) { p.seleziona_tutti(); }},
        {"<F5>", [](PannelloElenco& p) { p._azione_aggiorna(); }},
        {"<Shift-F10>", [](PannelloElenco& p) { p.mostra_menu(); }},
        {"<Menu>", [](PannelloElenco& p) { p.mostra_menu(); }},
        // F2 rinomina, F7 cartella nuova, Ctrl+Maiusc+C copia i percorsi, Ctrl+H
        // mostra o nasconde i file nascosti, Ctrl+F (e "/") porta al filtro.
        {"<F2>", [](PannelloElenco& p) { p._azione_rinomina(); }},
        {"<F7>", [](PannelloElenco& p) { p._azione_nuova_cartella(); }},
        {"<Control-C>", [](PannelloElenco& p) { p.copia_percorsi(); }},
        {"<Control-h>", [](PannelloElenco& p) { p.imposta_nascosti(!p.mostra_nascosti); }},
        {"<Control-H>", [](PannelloElenco& p) { p.imposta_nascosti(!p.mostra_nascosti); }},
        {"<Control-f>", [](PannelloElenco& p) { tk::chiama("focus", p.entry_filtro); }},
        {"<Control-F>", [](PannelloElenco& p) { tk::chiama("focus", p.entry_filtro); }},
        {"<slash>", [](PannelloElenco& p) { tk::chiama("focus", p.entry_filtro); }},
    };
    // Appending "; break" stops Tk from running the remaining binding tags for the key, such as
    // the Treeview's class bindings.
    for (const auto& k : tasti) {
        auto fn = k.fn;
        // Il nome del comando è generato dal programma: si può comporre in uno script.
        tk::chiama("bind", tree, k.sequenza,
                   _comando([fn](PannelloElenco& p) { fn(p); }) + "; break");
    }
}

void PannelloElenco::_lega_menu() {
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    // The script passes %x %y (widget coordinates, used by identify) and %X %Y (screen
    // coordinates, used for the popup). That is why fewer than four arguments are ignored.
    tk::chiama("bind", tree, "<Button-3>",
               tk::Obj{tk::Obj(tk::comando(
                           [debole](const std::vector<std::string>& a) {
                               auto p = debole.lock();
                               if (!p || a.size() < 4) return;
                               // Il clic destro su una riga fuori dalla selezione la sceglie.
                               const std::string riga = tk::chiama(p->tree, "identify", "item",
                                                                   a[0], a[1]);
                               const auto scelte =
                                   tk::Obj(tk::chiama(p->tree, "selection")).lista();
                               if (!riga.empty() &&
                                   std::find(scelte.begin(), scelte.end(), riga) == scelte.end()) {
                                   tk::chiama(p->tree, "selection", "set", riga);
                                   tk::chiama(p->tree, "focus", riga);
                               }
                               p->mostra_menu(std::pair{std::atoi(a[2].c_str()),
                                                        std::atoi(a[3].c_str())});
                           },
                           frame)),
                       tk::Obj("%x"), tk::Obj("%y"), tk::Obj("%X"), tk::Obj("%Y")});
}

void PannelloElenco::_stato(const std::string& testo, const std::string& colore) {
    tk::chiama(label_stato, "configure", "-text", testo, "-foreground", colore);
}

// The text turns orange when some entries were left out for invalid names.
void PannelloElenco::_stato_conteggio(size_t n) {
    _stato(t("{n} elementi in {percorso}",
             {{"n", std::to_string(n)}, {"percorso", utf8_valido(percorso)}}) +
               _nota_nomi_non_validi(),
           _nomi_non_validi ? "#b35900" : "black");
}

std::string PannelloElenco::_nota_nomi_non_validi() const {
    if (!_nomi_non_validi) return "";
    return " — " + t("{n} voci con nomi non validi non mostrate",
                     {{"n", std::to_string(_nomi_non_validi)}});
}

void PannelloElenco::vai_su() {
    vai_a(genitore(percorso));
}

// Trailing slashes are stripped before and after the cut. "/home/u/" gives "/home", "/home" gives
// "/", "/a//b" gives "/a", and a path with no slash at all gives "/".
std::string PannelloElenco::genitore(const std::string& percorso) {
    std::string p = percorso;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto barra = p.rfind('/');
    if (barra == std::string::npos || barra == 0) return "/";
    p.resize(barra);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string PannelloElenco::unisci(const std::string& cartella, const std::string& nome) {
    return ormeggio::unisci(cartella, nome);
}

// Folders come before files, then names are compared lowercased, byte by byte, which for valid
// UTF-8 is code-point order. The stable sort keeps the incoming order for equal keys.
void PannelloElenco::ordina(std::vector<Voce>& voci) {
    // La chiave si calcola una volta per voce, non a ogni confronto.
    std::vector<std::pair<std::string, size_t>> chiavi;
    chiavi.reserve(voci.size());
    for (size_t i = 0; i < voci.size(); ++i) chiavi.emplace_back(minuscolo(voci[i].nome), i);
    std::stable_sort(chiavi.begin(), chiavi.end(), [&](const auto& a, const auto& b) {
        bool ca = voci[a.second].e_cartella, cb = voci[b.second].e_cartella;
        if (ca != cb) return ca;
        return a.first < b.first;
    });
    std::vector<Voce> ordinate;
    ordinate.reserve(voci.size());
    for (const auto& [chiave, i] : chiavi) ordinate.push_back(std::move(voci[i]));
    voci = std::move(ordinate);
}

// Starting from the name order means that, with the stable sorts below, ties in any column fall
// back to name order. Reversing happens inside the folder and file groups separately, so folders
// always stay first.
void PannelloElenco::ordina_per_colonna(std::vector<Voce>& voci, const std::string& colonna,
                                        bool inverso) {
    ordina(voci);
    if (colonna == "#0") {
        if (inverso) {
            auto cartelle_fine = std::stable_partition(voci.begin(), voci.end(),
                                                       [](const Voce& v) { return v.e_cartella; });
            std::reverse(voci.begin(), cartelle_fine);
            std::reverse(cartelle_fine, voci.end());
        }
        return;
    }
    // Sizes compare as numbers, and an empty size counts as -1, so it sorts first in ascending
    // order. Permissions, owner and date compare as plain strings.
    auto numero = [](const std::string& s) -> long long {
        if (s.empty()) return -1;
        return std::strtoll(s.c_str(), nullptr, 10);
    };
    auto campo = [&](const Voce& v) -> const std::string& {
        if (colonna == "permessi") return v.modo;
        if (colonna == "proprietario") return v.proprietario;
        if (colonna == "modificato") return v.modificato;
        return v.nome;  // "tipo": dentro cartelle o file il tipo è uno solo
    };
    std::stable_sort(voci.begin(), voci.end(), [&](const Voce& a, const Voce& b) {
        if (a.e_cartella != b.e_cartella) return a.e_cartella;
        if (colonna == "dimensione") {
            const long long na = numero(a.dimensione), nb = numero(b.dimensione);
            return inverso ? nb < na : na < nb;
        }
        // Returning false keeps the name order, so "tipo" leaves each group alphabetical, and its
        // reverse is the name order reversed within each group.
        if (colonna == "tipo") return false;
        return inverso ? campo(b) < campo(a) : campo(a) < campo(b);
    });
    if (colonna == "tipo" && inverso) {
        auto cartelle_fine = std::stable_partition(voci.begin(), voci.end(),
                                                   [](const Voce& v) { return v.e_cartella; });
        std::reverse(voci.begin(), cartelle_fine);
        std::reverse(cartelle_fine, voci.end());
    }
}

// Clicking the current column again flips the direction, and a new column starts ascending.
void PannelloElenco::ordina_per(const std::string& colonna) {
    if (colonna == colonna_ordine) {
        ordine_inverso = !ordine_inverso;
    } else {
        colonna_ordine = colonna;
        ordine_inverso = false;
    }
    // La selezione segue le voci (per nome in byte), non le posizioni.
    std::set<std::string> scelti;
    for (const auto& v : voci_selezionate()) scelti.insert(v.nome_grezzo);
    // A copy, because _mostra takes the vector by value and moves it into _tutte.
    std::vector<Voce> voci = _tutte;
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    _mostra(std::move(voci), [debole, scelti] {
        auto p = debole.lock();
        if (!p) return;
        std::vector<std::string> id;
        for (size_t i = 0; i < p->_voci.size(); ++i)
            if (scelti.count(p->_voci[i].nome_grezzo))
                id.push_back(std::to_string(i));
        tk::chiama(p->tree, "selection", "set", tk::Obj(id));
    });
}

// With the default order ("#0" ascending) the entries are shown in the order given, without
// sorting here. The heading arrow appears only on the sort column, and not on "#0" when ascending.
void PannelloElenco::_mostra(std::vector<Voce> voci, std::function<void()> fatto) {
    // L'ordine scelto dall'utente resta anche dopo un aggiornamento.
    if (colonna_ordine != "#0" || ordine_inverso)
        ordina_per_colonna(voci, colonna_ordine, ordine_inverso);
    for (const auto& c : std::vector<std::string>{"#0", "tipo", "permessi", "proprietario",
                                                  "dimensione", "modificato"})
        tk::chiama(tree, "heading", c, "-text",
                   colonne::intestazione(c) +
                       (c == colonna_ordine && (c != "#0" || ordine_inverso)
                            ? (ordine_inverso ? " ▼" : " ▲")
                            : ""));
    _tutte = std::move(voci);
    // Le righe sono le voci che passano il filtro e i nascosti: gli id restano le
    // posizioni in _voci.
    const std::string filtro = var_filtro ? minuscolo(utf8_valido(var_filtro->get())) : "";
    _voci.clear();
    for (const auto& v : _tutte) {
        if (!mostra_nascosti && !v.nome_grezzo.empty() && v.nome_grezzo.front() == '.') continue;
        if (!filtro.empty() && minuscolo(v.nome).find(filtro) == std::string::npos) continue;
        _voci.push_back(v);
    }
    // Each row carries the tag "cartella" or "file" next to the column values from
    // colonne::valori.
    auto righe = std::make_shared<std::vector<RigaAlbero>>();
    righe->reserve(_voci.size());
    const std::string cartella = t("Cartella"), file = t("File"), collegamento = t("Collegamento");
    for (const auto& v : _voci)
        righe->push_back({v.nome,
                          colonne::valori(v.collegamento ? collegamento
                                          : v.e_cartella ? cartella
                                                         : file,
                                          v.modo, v.proprietario, v.dimensione, v.modificato),
                          v.e_cartella ? "cartella" : "file"});
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    // After filling: columns are fitted, the first row gets focus if none has it, and the path
    // entry is reset to the current folder, replacing anything typed but not visited. Only then
    // does fatto run.
    _riempitore->riempi(std::move(righe), [debole, fatto = std::move(fatto)] {
        if (auto p = debole.lock()) {
            colonne::adatta();
            scorrimento::accorcia_ora(p->tree);
            // Una riga col fuoco da subito: le frecce funzionano senza un primo clic.
            const auto figli = tk::chiama_obj({p->tree, "children", ""}).lista();
            if (!figli.empty() && tk::chiama(p->tree, "focus").empty())
                tk::chiama(p->tree, "focus", figli.front());
            p->var_percorso->set(utf8_valido(p->percorso));
            if (fatto) fatto();
        }
    });
}

void PannelloElenco::_svuota() {
    // The fill is cancelled first, so rows still pending cannot land in the emptied tree.
    _riempitore->annulla();
    _voci.clear();
    _tutte.clear();
    tk::chiama(tree, "delete", tk::chiama_obj({tree, "children", ""}));
}

std::vector<Voce> PannelloElenco::voci_selezionate() const {
    std::vector<Voce> r;
    // An id that does not parse fully as a decimal number, or is past the end of _voci, is
    // skipped.
    for (const auto& id : tk::chiama_obj({tree, "selection"}).lista()) {
        char* fine = nullptr;
        unsigned long i = std::strtoul(id.c_str(), &fine, 10);
        if (fine && *fine == '\0' && i < _voci.size()) r.push_back(_voci[i]);
    }
    return r;
}

std::vector<std::string> PannelloElenco::selezione_correnti() const {
    std::vector<std::string> r;
    // Raw names are joined to the folder, so the paths keep the server's bytes even when the
    // display name was repaired.
    for (const auto& v : voci_selezionate()) r.push_back(unisci(percorso, v.nome_grezzo));
    return r;
}

void PannelloElenco::seleziona_tutti() {
    tk::chiama(tree, "selection", "set", tk::chiama_obj({tree, "children", ""}));
}

// A focused folder opens, and a focused file does nothing. Only when no valid row has focus does
// the selection decide, through _doppio_click.
void PannelloElenco::apri_riga_attiva() {
    const std::string id = tk::chiama(tree, "focus");
    char* fine = nullptr;
    const unsigned long i = std::strtoul(id.c_str(), &fine, 10);
    if (!id.empty() && fine && *fine == '\0' && i < _voci.size()) {
        if (_voci[i].e_cartella) vai_a(unisci(percorso, _voci[i].nome_grezzo));
        return;
    }
    _doppio_click();
}

void PannelloElenco::prepara_menu() {
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    // Each command is kept in _comandi_menu, so it can be deleted when the menu is rebuilt or the
    // panel is destroyed.
    auto voce = [&](const std::string& testo, std::function<void(PannelloElenco&)> fn,
                    bool attiva = true) {
        _comandi_menu.push_back(tk::comando([debole, fn](const std::vector<std::string>&) {
            if (auto p = debole.lock()) fn(*p);
        }));
        tk::chiama(menu_contestuale, "add", "command", "-label", testo, "-state",
                   attiva ? "normal" : "disabled", "-command", _comandi_menu.back());
    };
    // I comandi delle voci di prima se ne vanno con le voci.
    tk::chiama(menu_contestuale, "delete", 0, "end");
    // Without this, every opening of the menu would leave more registered commands behind.
    for (const auto& c : _comandi_menu) tk::elimina_comando(c);
    _comandi_menu.clear();
    const auto selezionate = voci_selezionate();
    // Apri is enabled only for exactly one selected folder, Rinomina for exactly one entry, and
    // the added entries, Copia and Elimina for any selection.
    const bool una_cartella = selezionate.size() == 1 && selezionate.front().e_cartella;
    voce(t("Apri"), [](PannelloElenco& p) { p._doppio_click(); }, una_cartella);
    for (const auto& v : voci_menu_aggiunte) {
        auto azione = v.azione;
        voce(v.testo, [azione](PannelloElenco&) { azione(); }, !selezionate.empty());
    }
    tk::chiama(menu_contestuale, "add", "separator");
    voce(t("Nuova cartella… (F7)"), [](PannelloElenco& p) { p._azione_nuova_cartella(); });
    voce(t("Rinomina… (F2)"), [](PannelloElenco& p) { p._azione_rinomina(); },
         selezionate.size() == 1);
    voce(t("Copia percorso completo"), [](PannelloElenco& p) { p.copia_percorsi(); },
         !selezionate.empty());
    voce(mostra_nascosti ? t("Nascondi file nascosti (Ctrl+H)") : t("Mostra file nascosti (Ctrl+H)"),
         [](PannelloElenco& p) { p.imposta_nascosti(!p.mostra_nascosti); });
    tk::chiama(menu_contestuale, "add", "separator");
    voce(t("Seleziona tutti"), [](PannelloElenco& p) { p.seleziona_tutti(); });
    voce(t("⟳ Aggiorna"), [](PannelloElenco& p) { p._azione_aggiorna(); });
    voce(t("🗑 Elimina"), [](PannelloElenco& p) { p._azione_elimina(); }, !selezionate.empty());
}

// Placed at the given screen point, or for the keyboard at 20 px in from the tree's corner. With a
// focused visible row, y is the tree's root y plus the row's y and height: root 300, row at 40 and
// 20 high gives 360.
void PannelloElenco::mostra_menu(std::optional<std::pair<int, int>> dove) {
    prepara_menu();
    int x = 0, y = 0;
    if (dove) {
        std::tie(x, y) = *dove;
    } else {
        // Dalla tastiera: sotto la riga col fuoco, o in cima all'elenco.
        x = std::atoi(tk::chiama("winfo", "rootx", tree).c_str()) + 20;
        y = std::atoi(tk::chiama("winfo", "rooty", tree).c_str()) + 20;
        const std::string id = tk::chiama(tree, "focus");
        if (!id.empty()) {
            auto bbox = tk::dividi_lista(tk::chiama(tree, "bbox", id));
            if (bbox.size() == 4)
                y = std::atoi(tk::chiama("winfo", "rooty", tree).c_str()) +
                    std::atoi(bbox[1].c_str()) + std::atoi(bbox[3].c_str());
        }
    }
    tk::chiama("tk_popup", menu_contestuale, x, y);
}

// Only the first selected entry counts, and only if it is a folder.
void PannelloElenco::_doppio_click() {
    auto sel = voci_selezionate();
    if (sel.empty() || !sel.front().e_cartella) return;
    vai_a(unisci(percorso, sel.front().nome_grezzo));
}

void PannelloElenco::applica_filtro() {
    // La selezione segue le voci (per nome in byte), non le posizioni.
    std::set<std::string> scelti;
    for (const auto& v : voci_selezionate()) scelti.insert(v.nome_grezzo);
    std::vector<Voce> voci = _tutte;
    std::weak_ptr<PannelloElenco> debole = weak_from_this();
    // totale counts every entry of the folder, hidden ones included. With 10 entries of which 3
    // are shown, the status reads "3 di 10".
    const size_t totale = voci.size();
    _mostra(std::move(voci), [debole, scelti, totale] {
        auto p = debole.lock();
        if (!p) return;
        std::vector<std::string> id;
        for (size_t i = 0; i < p->_voci.size(); ++i)
            if (scelti.count(p->_voci[i].nome_grezzo)) id.push_back(std::to_string(i));
        tk::chiama(p->tree, "selection", "set", tk::Obj(id));
        if (p->_voci.size() == totale)
            p->_stato_conteggio(totale);
        else
            p->_stato(t("{n} di {totale} elementi in {percorso}",
                        {{"n", std::to_string(p->_voci.size())},
                         {"totale", std::to_string(totale)},
                         {"percorso", utf8_valido(p->percorso)}}) +
                          p->_nota_nomi_non_validi(),
                      p->_nomi_non_validi ? "#b35900" : "black");
    });
}

// The choice is saved per _chiave, and a failed write still changes the view.
void PannelloElenco::imposta_nascosti(bool mostra) {
    mostra_nascosti = mostra;
    if (var_nascosti) var_nascosti->set(mostra ? "1" : "0");
    try {
        scrivi_impostazione(("mostra_nascosti_" + _chiave).c_str(), mostra ? "1" : "0");
    } catch (...) {
        // Un file delle impostazioni non scrivibile non ferma l'elenco.
    }
    applica_filtro();
}

// Selected paths are joined one per line. With nothing selected and no focused row, the current
// folder is copied. A focused but unselected row copies nothing and leaves the status untouched.
void PannelloElenco::copia_percorsi() {
    std::string testo;
    for (const auto& p : selezione_correnti()) testo += (testo.empty() ? "" : "\n") + utf8_valido(p);
    if (testo.empty()) {
        const std::string id = tk::chiama(tree, "focus");
        if (id.empty()) testo = utf8_valido(percorso);
    }
    if (testo.empty()) return;
    tk::chiama("clipboard", "clear", "-displayof", tree);
    tk::chiama("clipboard", "append", "-displayof", tree, "--", testo);
    _stato(t("Percorso copiato negli appunti."));
}

// Unlike _comando, this holds no weak pointer: azione is called as given, and "; break" stops the
// tree's other bindings for the key.
void PannelloElenco::aggiungi_tasto(const std::string& sequenza, std::function<void()> azione) {
    tk::chiama("bind", tree, sequenza,
               tk::comando([azione](const std::vector<std::string>&) { azione(); }, frame) +
                   "; break");
}

// Gives the one selected entry, or with no selection the focused row. Two or more selected, or
// nothing usable, shows the message and gives nullopt.
std::optional<Voce> PannelloElenco::voce_unica(const std::string& titolo) {
    auto sel = voci_selezionate();
    if (sel.size() == 1) return sel.front();
    if (sel.empty()) {
        const std::string id = tk::chiama(tree, "focus");
        char* fine = nullptr;
        const unsigned long i = std::strtoul(id.c_str(), &fine, 10);
        if (!id.empty() && fine && *fine == '\0' && i < _voci.size()) return _voci[i];
    }
    tk::informa(titolo, t("Seleziona una sola voce nell'elenco."), frame);
    return std::nullopt;
}

// Cancel, an empty answer or the unchanged name give nullopt without a message. Only a name that
// nome_non_valido rejects shows an error.
std::optional<std::string> PannelloElenco::_chiedi_nome(const std::string& titolo,
                                                        const std::string& richiesta,
                                                        const std::string& iniziale) {
    auto nome = tk::chiedi_testo(titolo, richiesta, iniziale, frame, "OK", t("Annulla"));
    if (!nome || nome->empty() || *nome == iniziale) return std::nullopt;
    if (auto e = operazioni_file::nome_non_valido(*nome)) {
        tk::errore(titolo, *e, frame);
        return std::nullopt;
    }
    return nome;
}

// At most 15 names, each indented by two spaces, with "/" after those marked as folders. A list of
// 16 or more ends with a line of "…". cartelle may be shorter than nomi, and names past its end
// get no "/".
std::string PannelloElenco::righe_conferma(const std::vector<std::string>& nomi,
                                           const std::vector<bool>& cartelle) {
    std::string r;
    for (size_t i = 0; i < nomi.size() && i < 15; ++i) {
        if (i) r += "\n";
        r += "  " + utf8_valido(nomi[i]) + (i < cartelle.size() && cartelle[i] ? "/" : "");
    }
    if (nomi.size() > 15) r += "\n  …";
    return r;
}

std::string PannelloElenco::frase_cartelle(size_t n_cartelle) {
    return t("{n} cartella/e verranno eliminate con tutto il contenuto.",
             {{"n", std::to_string(n_cartelle)}});
}

}  // namespace ormeggio
