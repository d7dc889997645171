#include "tk/tk.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <thread>

namespace tk {

// Tcl 8.6 usa int per le lunghezze.
using Tcl_Size = int;

namespace {

// Set once by inizializza and never reset. Non-null means both Tcl and Tk initialized.
Tcl_Interp* g_interp = nullptr;
// The thread that created the interpreter; richiedi_interp admits only this one.
Tcl_ThreadId g_thread_ui{};
// Atomic because worker threads read it in sul_thread_ui. It is set only after the base script and
// appname succeed.
std::atomic<bool> g_pronto{false};
// One counter shared by command, variable and widget names. Atomic increments keep names distinct
// even when several threads ask at once.
std::atomic<unsigned long> g_contatore{0};

// Names live in the ::ormeggio namespace, for example unico("cb") can give ::ormeggio::cb7; each
// call gets a new number.
std::string unico(const char* prefisso) {
    return std::string("::ormeggio::") + prefisso + std::to_string(++g_contatore);
}

// Codice Tcl del livello: gestore degli errori di sfondo e finestra di richiesta.
const char* SCRIPT_BASE = R"TCL(
namespace eval ::ormeggio {}
proc ::ormeggio::_elimina_cb {cb args} { catch {rename $cb {}} }
proc ::ormeggio::_una_volta {cb} { try { uplevel #0 [list $cb] } finally { rename $cb {} } }
proc ::ormeggio::_errore_sfondo {messaggio opzioni} {
    if {[dict exists $opzioni -errorinfo]} {
        puts stderr [dict get $opzioni -errorinfo]
    } else {
        puts stderr $messaggio
    }
    flush stderr
}
interp bgerror {} ::ormeggio::_errore_sfondo
proc ::ormeggio::chiedi_testo {titolo richiesta iniziale genitore ok annulla} {
    set w [toplevel $genitore.chiedi[incr ::ormeggio::_n_chiedi]]
    wm title $w $titolo
    if {[winfo viewable [winfo toplevel $genitore]]} { wm transient $w [winfo toplevel $genitore] }
    set ::ormeggio::_esito_chiedi($w) {}
    set ::ormeggio::_testo_chiedi($w) $iniziale
    ttk::frame $w.f -padding 12
    ttk::label $w.f.l -text $richiesta -wraplength 420 -justify left
    ttk::entry $w.f.e -width 50 -textvariable ::ormeggio::_testo_chiedi($w)
    ttk::frame $w.f.b
    ttk::button $w.f.b.ok -text $ok -command [list set ::ormeggio::_esito_chiedi($w) ok]
    ttk::button $w.f.b.no -text $annulla -command [list set ::ormeggio::_esito_chiedi($w) annulla]
    pack $w.f -fill both -expand 1
    pack $w.f.l -anchor w
    pack $w.f.e -fill x -pady 8
    pack $w.f.b -anchor e
    pack $w.f.b.no $w.f.b.ok -side right -padx 4
    bind $w <Return> [list $w.f.b.ok invoke]
    bind $w <Escape> [list $w.f.b.no invoke]
    wm protocol $w WM_DELETE_WINDOW [list $w.f.b.no invoke]
    focus $w.f.e
    $w.f.e selection range 0 end
    catch {grab $w}
    vwait ::ormeggio::_esito_chiedi($w)
    set esito $::ormeggio::_esito_chiedi($w)
    set testo $::ormeggio::_testo_chiedi($w)
    unset ::ormeggio::_esito_chiedi($w) ::ormeggio::_testo_chiedi($w)
    destroy $w
    if {$esito eq "ok"} { return [list 1 $testo] }
    return [list 0 {}]
}
# Tk crea il contesto di input (XIM) di ogni finestra al suo primo evento, con due
# andate e ritorno al server X: costruendo la finestra principale sono più di cento
# attese prima che compaia. Restano spenti finché la finestra non è mappata e
# disegnata; poi ogni finestra crea il suo al primo evento, e chi riceve i tasti
# ha prima il FocusIn che glielo dà.
if {[tk useinputmethods]} {
    tk useinputmethods 0
    bindtags . [linsert [bindtags .] 0 ::ormeggio::avvio]
    bind ::ormeggio::avvio <Map> {
        bindtags . [lsearch -all -inline -not -exact [bindtags .] ::ormeggio::avvio]
        after idle ::ormeggio::_riaccendi_metodi_input
    }
}
proc ::ormeggio::_riaccendi_metodi_input {} {
    tk useinputmethods 1
    # Una finestra che aveva già il fuoco lo riprende, e con il FocusIn il suo contesto.
    set f [focus]
    if {$f ni {"" .}} {
        focus .
        focus $f
    }
}
# Un'area che scorre in verticale quando il suo contenuto non ci sta (schermi
# piccoli, DPI alti): chiede l'altezza del contenuto, ne cede quanta ne manca, e la
# barra compare solo quando serve. Il campo che prende il fuoco viene mostrato.
proc ::ormeggio::area_scorrevole {contenitore} {
    set c $contenitore.tela
    set s $contenitore.barra
    set f $c.interno
    canvas $c -highlightthickness 0 -borderwidth 0 \
        -background [ttk::style lookup TFrame -background] \
        -yscrollcommand [list ::ormeggio::_barra_se_serve $s]
    ttk::scrollbar $s -orient vertical -command [list $c yview]
    ttk::frame $f
    $c create window 0 0 -anchor nw -window $f -tags interno
    grid $c -row 0 -column 0 -sticky nsew
    grid $s -row 0 -column 1 -sticky ns
    grid remove $s
    grid rowconfigure $contenitore 0 -weight 1
    grid columnconfigure $contenitore 0 -weight 1
    bind $f <Configure> [list ::ormeggio::_interno_cambiato $c $f]
    bind $c <Configure> [list $c itemconfigure interno -width %w]
    return $f
}
proc ::ormeggio::_interno_cambiato {c f} {
    set a [winfo reqheight $f]
    $c configure -scrollregion [list 0 0 [winfo reqwidth $f] $a] \
        -width [winfo reqwidth $f] -height $a
}
proc ::ormeggio::_barra_se_serve {s primo ultimo} {
    if {$primo <= 0.0 && $ultimo >= 1.0} { grid remove $s } else { grid $s }
    $s set $primo $ultimo
}
# Dopo aver riempito l'area: la rotella e il fuoco di ogni discendente la fanno scorrere.
proc ::ormeggio::area_scorrevole_pronta {f} {
    set c [winfo parent $f]
    set etichetta ::ormeggio::scorre$c
    bind $etichetta <FocusIn> [list ::ormeggio::_mostra_in_area $c $f %W]
    bind $etichetta <Button-4> [list $c yview scroll -3 units]
    bind $etichetta <Button-5> [list $c yview scroll 3 units]
    bind $etichetta <MouseWheel> [list ::ormeggio::_rotella $c %D]
    set da_fare [list $f]
    while {[llength $da_fare]} {
        set w [lindex $da_fare 0]
        set da_fare [lrange $da_fare 1 end]
        if {$etichetta ni [bindtags $w]} { bindtags $w [linsert [bindtags $w] 0 $etichetta] }
        lappend da_fare {*}[winfo children $w]
    }
}
proc ::ormeggio::_rotella {c d} {
    $c yview scroll [expr {$d > 0 ? -3 : 3}] units
}
proc ::ormeggio::_mostra_in_area {c f w} {
    set totale [winfo reqheight $f]
    set visibile [winfo height $c]
    if {$totale <= $visibile || $totale <= 0} return
    set alto [expr {[winfo rooty $w] - [winfo rooty $f]}]
    set basso [expr {$alto + [winfo height $w]}]
    lassign [$c yview] primo ultimo
    set da [expr {$primo * $totale}]
    set a [expr {$ultimo * $totale}]
    if {$alto < $da} {
        $c yview moveto [expr {double(max(0, $alto - 8)) / $totale}]
    } elseif {$basso > $a} {
        $c yview moveto [expr {double($basso + 8 - $visibile) / $totale}]
    }
}
# La barra dei menu di una finestra è una copia fatta da ::tk::MenuDup, che Tk
# carica con auto_load: la prima ricerca legge tutti i tclIndex di auto_path e
# all'avvio costa dieci volte il file che la definisce, letto qui direttamente.
if {[info commands ::tk::MenuDup] eq ""} {
    catch {source -encoding utf-8 [file join $::tk_library tearoff.tcl]}
}
)TCL";

// Tcl_Event must be the first member so that the Tcl_Event pointer Tcl hands back can be cast to
// EventoUi. fn is heap-owned until the event runs.
struct EventoUi {
    Tcl_Event intestazione;
    std::function<void()>* fn;
};

// Takes ownership of the function, so it is freed even when it throws; std exceptions are logged,
// while other exception types propagate. Returning 1 tells Tcl the event is done and its memory
// can be released.
int esegui_evento(Tcl_Event* ev, int) {
    auto* e = reinterpret_cast<EventoUi*>(ev);
    std::unique_ptr<std::function<void()>> fn(e->fn);
    try {
        (*fn)();
    } catch (const std::exception& x) {
        std::cerr << "Errore in un passaggio al thread UI: " << x.what() << std::endl;
    }
    return 1;
}

// Prefers the interpreter result and falls back to errorInfo only when the result is empty.
std::string messaggio_errore() {
    Tcl_Obj* info = Tcl_GetVar2Ex(g_interp, "errorInfo", nullptr, TCL_GLOBAL_ONLY);
    std::string r = Tcl_GetStringResult(g_interp);
    if (r.empty() && info) r = Tcl_GetString(info);
    return r;
}

// Exactly one of the two is set: fn_risultato returns a value to Tcl, fn returns nothing.
struct DatiComando {
    Callback fn;
    CallbackRisultato fn_risultato;
};

// Called by Tcl on each invocation. It skips the command word and passes the rest as strings. A
// std exception becomes TCL_ERROR carrying its message, so Tcl scripts see an ordinary error.
int trampolino(ClientData cd, Tcl_Interp* ip, int objc, Tcl_Obj* const objv[]) {
    auto* d = static_cast<DatiComando*>(cd);
    std::vector<std::string> argomenti;
    argomenti.reserve(size_t(objc > 0 ? objc - 1 : 0));
    for (int i = 1; i < objc; ++i) argomenti.emplace_back(Tcl_GetString(objv[i]));
    try {
        if (d->fn_risultato) {
            std::string r = d->fn_risultato(argomenti);
            Tcl_SetObjResult(ip, Tcl_NewStringObj(r.data(), Tcl_Size(r.size())));
        } else {
            // Copia: il comando può essere eliminato mentre gira.
            Callback fn = d->fn;
            fn(argomenti);
        }
        return TCL_OK;
    } catch (const std::exception& x) {
        Tcl_SetObjResult(ip, Tcl_NewStringObj(x.what(), -1));
        return TCL_ERROR;
    }
}

// Tcl's delete callback. It runs when the command is deleted or the interpreter goes away, and
// frees the data registered with it.
void libera_comando(ClientData cd) { delete static_cast<DatiComando*>(cd); }

// When an owner is given, a trace on that command (for example a widget, whose command Tk deletes
// on destroy) calls _elimina_cb. That proc renames the callback away, which frees its DatiComando
// through libera_comando.
std::string registra(DatiComando* d, const std::string& proprietario) {
    std::string nome = unico("cb");
    Tcl_CreateObjCommand(g_interp, nome.c_str(), trampolino, d, libera_comando);
    if (!proprietario.empty()) {
        chiama("trace", "add", "command", proprietario, "delete",
               Obj{Obj("::ormeggio::_elimina_cb"), Obj(nome)});
    }
    return nome;
}

// Gli atomi che Tk chiede al server uno alla volta, un'andata e ritorno ciascuno,
// mentre si costruisce e si mostra la finestra principale: chiesti insieme ne basta
// una. Solo quelli che esistono già, per non crearne sul server.
void anticipa_atomi(Tcl_Interp* ip) {
    static const char* const NOMI[] = {"TARGETS",
                                       "MULTIPLE",
                                       "INCR",
                                       "TIMESTAMP",
                                       "TEXT",
                                       "COMPOUND_TEXT",
                                       "UTF8_STRING",
                                       "CLIPBOARD",
                                       "ATOM_PAIR",
                                       "TK_WINDOW",
                                       "WM_PROTOCOLS",
                                       "WM_DELETE_WINDOW",
                                       "_NET_WM_NAME",
                                       "_NET_WM_STATE",
                                       "_NET_WM_PING",
                                       "_NET_WM_WINDOW_TYPE",
                                       "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                                       "XDCCC_LINEAR_RGB_CORRECTION",
                                       "XDCCC_LINEAR_RGB_MATRICES",
                                       "cursor"};
    Atom atomi[std::size(NOMI)];
    // Passing True asks only for atoms that already exist; missing ones come back as None instead
    // of being created. The returned array is not read.
    XInternAtoms(Tk_Display(Tk_MainWindow(ip)), const_cast<char**>(NOMI), int(std::size(NOMI)),
                 True, atomi);
}

// L'interprete appartiene al thread dell'interfaccia: chiamato da un altro thread
// non sempre si rompe subito, e l'errore resterebbe nascosto fino a un guasto a caso.
void richiedi_interp() {
    // Before inizializza succeeds, g_interp is null.
    if (!g_interp) throw Errore("interprete Tk non inizializzato");
    // Debug builds abort at the first wrong-thread call, so the stack points at the caller.
    // Release builds throw instead.
    if (Tcl_GetCurrentThread() != g_thread_ui) {
#ifndef NDEBUG
        std::fputs("ormeggio: Tk chiamato fuori dal thread dell'interfaccia\n", stderr);
        std::abort();
#endif
        throw Errore("Tk chiamato fuori dal thread dell'interfaccia");
    }
}

}  // namespace

// ---- Obj ----

Obj::Obj() : _p(Tcl_NewObj()) { Tcl_IncrRefCount(_p); }
// A null C string becomes an empty Tcl string. Every constructor takes one reference, which the
// destructor releases, so the Tcl_Obj lives as long as any Obj holding it.
Obj::Obj(const char* s) : _p(Tcl_NewStringObj(s ? s : "", -1)) { Tcl_IncrRefCount(_p); }
Obj::Obj(const std::string& s) : _p(Tcl_NewStringObj(s.data(), Tcl_Size(s.size()))) {
    Tcl_IncrRefCount(_p);
}
Obj::Obj(std::string_view s) : _p(Tcl_NewStringObj(s.data(), Tcl_Size(s.size()))) {
    Tcl_IncrRefCount(_p);
}
Obj::Obj(int v) : _p(Tcl_NewIntObj(v)) { Tcl_IncrRefCount(_p); }
// long and the unsigned types go through wide integers, so values above INT_MAX keep their value.
Obj::Obj(long v) : _p(Tcl_NewWideIntObj(v)) { Tcl_IncrRefCount(_p); }
Obj::Obj(long long v) : _p(Tcl_NewWideIntObj(Tcl_WideInt(v))) { Tcl_IncrRefCount(_p); }
Obj::Obj(unsigned v) : _p(Tcl_NewWideIntObj(v)) { Tcl_IncrRefCount(_p); }
Obj::Obj(unsigned long v) : _p(Tcl_NewWideIntObj(Tcl_WideInt(v))) { Tcl_IncrRefCount(_p); }
Obj::Obj(unsigned long long v) : _p(Tcl_NewWideIntObj(Tcl_WideInt(v))) { Tcl_IncrRefCount(_p); }
Obj::Obj(double v) : _p(Tcl_NewDoubleObj(v)) { Tcl_IncrRefCount(_p); }
Obj::Obj(const std::vector<Obj>& elementi) : _p(Tcl_NewListObj(0, nullptr)) {
    Tcl_IncrRefCount(_p);
    // The list takes its own reference to each element, so the elements survive after the source
    // Obj values are gone.
    for (const auto& e : elementi) Tcl_ListObjAppendElement(nullptr, _p, e.get());
}
Obj::Obj(const std::vector<std::string>& elementi) : _p(Tcl_NewListObj(0, nullptr)) {
    Tcl_IncrRefCount(_p);
    for (const auto& e : elementi)
        Tcl_ListObjAppendElement(nullptr, _p, Tcl_NewStringObj(e.data(), Tcl_Size(e.size())));
}
Obj::Obj(std::initializer_list<Obj> elementi) : Obj(std::vector<Obj>(elementi)) {}
// Wraps an existing object, such as an interpreter result, by adding a reference. Null yields a
// fresh empty object.
Obj::Obj(Tcl_Obj* p) : _p(p ? p : Tcl_NewObj()) { Tcl_IncrRefCount(_p); }
Obj::Obj(const Obj& o) : _p(o._p) { Tcl_IncrRefCount(_p); }
// The moved-from Obj holds null, which the destructor skips.
Obj::Obj(Obj&& o) noexcept : _p(o._p) { o._p = nullptr; }
// Copy-and-swap: the by-value parameter ends up with the old pointer and releases it on return.
Obj& Obj::operator=(Obj o) noexcept {
    std::swap(_p, o._p);
    return *this;
}
Obj::~Obj() {
    if (_p) Tcl_DecrRefCount(_p);
}
// Uses the object's length, so embedded NUL bytes are kept.
std::string Obj::str() const {
    Tcl_Size n = 0;
    const char* s = Tcl_GetStringFromObj(_p, &n);
    return std::string(s, size_t(n));
}
// Parses the object as a Tcl list. Malformed text, such as an unmatched brace, throws with the
// text included.
std::vector<std::string> Obj::lista() const {
    Tcl_Size n = 0;
    Tcl_Obj** elementi = nullptr;
    if (Tcl_ListObjGetElements(g_interp, _p, &n, &elementi) != TCL_OK)
        throw Errore("lista Tcl non valida: " + str());
    std::vector<std::string> r;
    r.reserve(size_t(n));
    for (Tcl_Size i = 0; i < n; ++i) r.push_back(Obj(elementi[i]).str());
    return r;
}

// ---- interprete ----

void inizializza(const std::string& nome_app) {
    // A second call does nothing, even with a different name.
    if (g_interp) return;
    Tcl_FindExecutable(nullptr);
    Tcl_Interp* ip = Tcl_CreateInterp();
    Tcl_SetVar2(ip, "argv0", nullptr, nome_app.c_str(), TCL_GLOBAL_ONLY);
    // argv and argc are emptied so Tk_Init does not treat the process arguments as its own
    // options.
    Tcl_SetVar2(ip, "argv", nullptr, "", TCL_GLOBAL_ONLY);
    Tcl_SetVar2(ip, "argc", nullptr, "0", TCL_GLOBAL_ONLY);
    if (Tcl_Init(ip) != TCL_OK || Tk_Init(ip) != TCL_OK) {
        std::string m = Tcl_GetStringResult(ip);
        // On failure the half-built interpreter is deleted and g_interp stays null, so a later
        // call can try again.
        Tcl_DeleteInterp(ip);
        throw Errore("avvio di Tk non riuscito: " + (m.empty() ? std::string("errore sconosciuto") : m));
    }
    g_interp = ip;
    g_thread_ui = Tcl_GetCurrentThread();
    // Needs the main window that Tk_Init created, so it must come after it.
    anticipa_atomi(ip);
    // If this fails, g_interp is already set but g_pronto stays false, so sul_thread_ui keeps
    // dropping work.
    if (Tcl_Eval(ip, SCRIPT_BASE) != TCL_OK) throw Errore(messaggio_errore());
    // Il nome registrato per "send".
    chiama("tk", "appname", nome_app);
    // The last step; only from now on can other threads queue events.
    g_pronto = true;
}

bool inizializzato() { return g_interp != nullptr; }

Tcl_Interp* interp() {
    richiedi_interp();
    return g_interp;
}

// Each word is passed as a separate argument, so spaces, brackets or dollar signs in values are
// never parsed again. The result is wrapped with its own reference before a later evaluation can
// replace it.
Obj chiama_obj(const std::vector<Obj>& parole) {
    richiedi_interp();
    std::vector<Tcl_Obj*> v;
    v.reserve(parole.size());
    for (const auto& p : parole) v.push_back(p.get());
    if (Tcl_EvalObjv(g_interp, Tcl_Size(v.size()), v.data(), TCL_EVAL_GLOBAL) != TCL_OK)
        throw Errore(messaggio_errore());
    return Obj(Tcl_GetObjResult(g_interp));
}

std::string chiama_v(const std::vector<Obj>& parole) { return chiama_obj(parole).str(); }

// Unlike chiama, the text is parsed as a script, so substitutions and multiple commands in it do
// run.
std::string script(const std::string& codice) {
    richiedi_interp();
    if (Tcl_EvalEx(g_interp, codice.c_str(), Tcl_Size(codice.size()), TCL_EVAL_GLOBAL) != TCL_OK)
        throw Errore(messaggio_errore());
    return Tcl_GetStringResult(g_interp);
}

// Throws Errore for text that is not a valid Tcl list.
std::vector<std::string> dividi_lista(const std::string& lista) { return Obj(lista).lista(); }

// Returns the Tcl name to use as a -command value. The C++ function lives until that command is
// deleted.
std::string comando(Callback fn, const std::string& proprietario) {
    richiedi_interp();
    return registra(new DatiComando{std::move(fn), {}}, proprietario);
}

std::string comando_risultato(CallbackRisultato fn, const std::string& proprietario) {
    richiedi_interp();
    return registra(new DatiComando{{}, std::move(fn)}, proprietario);
}

// No thread check is made here. The callback data is freed through libera_comando, and a name that
// does not exist is ignored.
void elimina_comando(const std::string& nome) {
    if (g_interp) Tcl_DeleteCommand(g_interp, nome.c_str());
}

// ---- variabili ----

Variabile::Variabile(const std::string& iniziale) : _nome(unico("v")) { set(iniziale); }
// Removes the global variable so unique names do not pile up; this is skipped if Tk never started.
Variabile::~Variabile() {
    if (g_interp) Tcl_UnsetVar2(g_interp, _nome.c_str(), nullptr, TCL_GLOBAL_ONLY);
}
// An unset variable reads as an empty string.
std::string Variabile::get() const {
    Tcl_Obj* o = Tcl_GetVar2Ex(interp(), _nome.c_str(), nullptr, TCL_GLOBAL_ONLY);
    return o ? Obj(o).str() : std::string();
}
void Variabile::set(const std::string& valore) {
    Tcl_SetVar2Ex(interp(), _nome.c_str(), nullptr,
                  Tcl_NewStringObj(valore.data(), Tcl_Size(valore.size())), TCL_GLOBAL_ONLY);
}
// Any Tcl boolean spelling counts, such as 1, yes, true or on. An unset variable or non-boolean
// text gives false.
bool Variabile::get_bool() const {
    Tcl_Obj* o = Tcl_GetVar2Ex(interp(), _nome.c_str(), nullptr, TCL_GLOBAL_ONLY);
    int b = 0;
    if (!o || Tcl_GetBooleanFromObj(nullptr, o, &b) != TCL_OK) return false;
    return b != 0;
}
void Variabile::set_bool(bool valore) { set(valore ? "1" : "0"); }

// ---- widget ----

std::string nuovo_nome(const std::string& genitore, const std::string& prefisso) {
    // The root is special-cased so children never start with two dots: nuovo_nome(".", "b") can
    // give .b5, and nuovo_nome(".f2", "b") can give .f2.b6.
    std::string base = (genitore == ".") ? "" : genitore;
    return base + "." + prefisso + std::to_string(++g_contatore);
}

bool esiste(const std::string& widget) { return chiama("winfo", "exists", widget) == "1"; }

// Builds a font as the list {family size ?bold?}, using the family actually chosen for the default
// font.
Obj carattere(int dimensione, bool grassetto) {
    std::string famiglia = chiama("font", "actual", "TkDefaultFont", "-family");
    std::vector<Obj> v{Obj(famiglia), Obj(dimensione)};
    if (grassetto) v.emplace_back("bold");
    return Obj(v);
}

// ---- thread UI ----

bool e_thread_ui() { return g_pronto && Tcl_GetCurrentThread() == g_thread_ui; }

// Callable from any thread; before initialization the function is dropped without running. The
// event is allocated with Tcl_Alloc because Tcl frees it after the handler returns 1.
// Tcl_ThreadAlert wakes the UI thread if it is waiting.
void sul_thread_ui(std::function<void()> fn) {
    if (!g_pronto) return;
    auto* e = reinterpret_cast<EventoUi*>(Tcl_Alloc(sizeof(EventoUi)));
    e->intestazione.proc = esegui_evento;
    e->intestazione.nextPtr = nullptr;
    e->fn = new std::function<void()>(std::move(fn));
    Tcl_ThreadQueueEvent(g_thread_ui, &e->intestazione, TCL_QUEUE_TAIL);
    Tcl_ThreadAlert(g_thread_ui);
}

// The target is checked on the UI thread just before running, so an object destroyed in the
// meantime is skipped. The lock keeps it alive while fn runs.
void sul_thread_ui(std::weak_ptr<void> bersaglio, std::function<void()> fn) {
    sul_thread_ui([bersaglio = std::move(bersaglio), fn = std::move(fn)] {
        if (auto vivo = bersaglio.lock()) fn();
    });
}

// A grab fails on a window that is not yet viewable. The fallback waits until the window is shown,
// tries once more, and lets a second failure propagate.
void prendi_input(const std::string& finestra) {
    try {
        chiama("grab", "set", finestra);
    } catch (const Errore&) {
        chiama("tkwait", "visibility", finestra);
        chiama("grab", "set", finestra);
    }
}

// The one-shot helper runs the callback at global level and renames it away afterwards, even if it
// fails, so each timer that fires frees its data. The return value is the after id.
std::string dopo(int millisecondi, std::function<void()> fn) {
    std::string nome = comando([fn = std::move(fn)](const std::vector<std::string>&) { fn(); });
    return chiama("after", millisecondi, Obj{Obj("::ormeggio::_una_volta"), Obj(nome)});
}

// Returns once the main window is gone; it must run on the UI thread.
void ciclo_eventi() {
    richiedi_interp();
    Tk_MainLoop();
}

// Serves ready events without waiting and returns as soon as none is pending.
void elabora_eventi() {
    while (Tcl_DoOneEvent(TCL_DONT_WAIT)) {
    }
}

// Polls the condition while serving events, sleeping 2 ms only when nothing was pending. At the
// deadline the condition is checked one last time, so a late success still returns true. With a
// zero limit, no events are served at all.
bool attendi_finche(const std::function<bool()>& condizione, std::chrono::milliseconds limite) {
    auto fine = std::chrono::steady_clock::now() + limite;
    while (!condizione()) {
        if (std::chrono::steady_clock::now() >= fine) return condizione();
        if (!Tcl_DoOneEvent(TCL_DONT_WAIT)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- stili ----

void adatta_stili() {
    // Scales row height and indicator size with the font. A 15-pixel linespace gives 21-pixel rows
    // and 10-pixel indicators; a 30-pixel one gives 36 and 20.
    richiedi_interp();
    script(R"TCL(
        set ls [font metrics TkDefaultFont -linespace]
        ttk::style configure Treeview -rowheight [expr {max(20, $ls + 6)}]
        set indicatore [expr {max(10, round($ls * 0.65))}]
        foreach stile {TCheckbutton TRadiobutton} {
            ttk::style configure $stile -indicatorsize $indicatore
        }
    )TCL");
}

// Returns the inner frame to fill. Call area_scorrevole_pronta after adding the widgets so that
// the wheel and focus changes scroll the area.
std::string area_scorrevole(const std::string& contenitore) {
    return chiama("::ormeggio::area_scorrevole", contenitore);
}

// Tags each descendant once and skips widgets already tagged, so calling it again after adding
// more widgets tags only the new ones.
void area_scorrevole_pronta(const std::string& interno) {
    chiama("::ormeggio::area_scorrevole_pronta", interno);
}

// Sizes the window to at least the widest listed row plus 20 and the requested height, capped at
// the screen width and at the screen height minus 48. For example, on a 1920x1080 screen a
// 700-pixel row and a 900x1200 request give a minimum width of 720 and a geometry of 900x1032.
void dimensiona_finestra(const std::string& finestra, int larghezza, int altezza,
                         const std::vector<std::string>& righe) {
    // Pending geometry is computed first so that reqwidth and reqheight are current.
    chiama("update", "idletasks");
    auto intero = [&](const char* cosa) { return std::atoi(chiama("winfo", cosa, finestra).c_str()); };
    // Il margine lasciato ai pannelli del desktop e alla cornice.
    const int max_l = intero("screenwidth"), max_a = std::max(100, intero("screenheight") - 48);
    int riga_piu_larga = 0;
    for (const auto& r : righe)
        riga_piu_larga = std::max(riga_piu_larga,
                                  std::atoi(chiama("winfo", "reqwidth", r).c_str()) + 20);
    const int chiesta_l = std::min(riga_piu_larga, max_l);
    const int chiesta_a = std::min(intero("reqheight"), max_a);
    chiama("wm", "minsize", finestra, chiesta_l, chiesta_a);
    const int l = std::min(std::max(larghezza, chiesta_l), max_l);
    const int a = std::min(std::max(altezza, chiesta_a), max_a);
    chiama("wm", "geometry", finestra, std::to_string(l) + "x" + std::to_string(a));
}

// ---- dialoghi ----

void imposta_lingua_dialoghi(const std::string& codice) {
    richiedi_interp();
    chiama("::msgcat::mclocale", codice);
    // Il catalogo di Tk si carica per le lingue preferite al momento del caricamento:
    // con la lingua cambiata va ricaricato, nello spazio dei nomi di Tk.
    chiama("namespace", "eval", "::tk",
           Obj{Obj("::msgcat::mcload"), Obj(chiama("file", "join", chiama("set", "::tk_library"), "msgs"))});
}

// -default and -detail are added only when non-empty, so otherwise Tk picks its own default
// button. The function returns the symbolic name of the pressed button, such as ok, yes or no.
std::string messaggio(const std::string& tipo, const std::string& icona, const std::string& titolo,
                      const std::string& testo, const std::string& genitore,
                      const std::string& predefinito, const std::string& dettaglio) {
    std::vector<Obj> parole{"tk_messageBox", "-type",    tipo,  "-icon",   icona,   "-title",
                            titolo,          "-message", testo, "-parent", genitore};
    if (!predefinito.empty()) {
        parole.emplace_back("-default");
        parole.emplace_back(predefinito);
    }
    if (!dettaglio.empty()) {
        parole.emplace_back("-detail");
        parole.emplace_back(dettaglio);
    }
    return chiama_v(parole);
}

void informa(const std::string& titolo, const std::string& testo, const std::string& genitore) {
    messaggio("ok", "info", titolo, testo, genitore);
}
void avvisa(const std::string& titolo, const std::string& testo, const std::string& genitore) {
    messaggio("ok", "warning", titolo, testo, genitore);
}
void errore(const std::string& titolo, const std::string& testo, const std::string& genitore) {
    messaggio("ok", "error", titolo, testo, genitore);
}
bool chiedi_si_no(const std::string& titolo, const std::string& testo, const std::string& icona,
                  const std::string& genitore, const std::string& predefinito,
                  const std::string& dettaglio) {
    // Any answer other than yes returns false.
    return messaggio("yesno", icona, titolo, testo, genitore, predefinito, dettaglio) == "yes";
}

std::optional<std::string> scegli_cartella(const std::string& titolo, const std::string& iniziale,
                                           const std::string& genitore) {
    std::string r = chiama("tk_chooseDirectory", "-title", titolo, "-initialdir", iniziale,
                           "-parent", genitore, "-mustexist", 1);
    // Tk returns an empty string on cancel, which becomes nullopt.
    if (r.empty()) return std::nullopt;
    return r;
}

std::optional<std::string> scegli_file(const std::string& titolo, const std::string& iniziale,
                                       const std::string& genitore) {
    std::string r = chiama("tk_getOpenFile", "-title", titolo, "-initialdir", iniziale, "-parent",
                           genitore);
    // Tk returns an empty string on cancel, which becomes nullopt.
    if (r.empty()) return std::nullopt;
    return r;
}

std::optional<std::string> chiedi_testo(const std::string& titolo, const std::string& richiesta,
                                        const std::string& iniziale, const std::string& genitore,
                                        const std::string& testo_ok,
                                        const std::string& testo_annulla) {
    // The Tcl proc waits in a nested vwait until OK or Cancel is chosen, so events keep flowing
    // meanwhile. It returns {1 text} or {0 {}}, so a confirmed empty text still comes back as a
    // value.
    auto r = chiama_obj({Obj("::ormeggio::chiedi_testo"), Obj(titolo), Obj(richiesta),
                         Obj(iniziale), Obj(genitore), Obj(testo_ok), Obj(testo_annulla)})
                 .lista();
    if (r.size() == 2 && r[0] == "1") return r[1];
    return std::nullopt;
}

}  // namespace tk
