// etichetta: gui
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <thread>

#include "supporto/gui.h"
#include "supporto/supporto.h"
#include "tk/tk.h"

namespace {

// Every test in this fixture calls prove::prepara_tk() first, so the tk calls below run on an
// interpreter set up by the shared test helpers.
class Tk : public ::testing::Test {
protected:
    void SetUp() override { prove::prepara_tk(); }
};

TEST_F(Tk, PassaggiDaMoltiThreadArrivanoTuttiEInOrdine) {
    // 8 threads each post 1000 callbacks, 8000 in all; posts from different threads may
    // interleave, but each thread's own posts must run on the UI thread in the order they were
    // made.
    constexpr int THREAD = 8, PER_THREAD = 1000;
    std::vector<std::vector<int>> ricevuti(THREAD);
    std::atomic<int> totale{0};
    std::vector<std::thread> lavoratori;
    for (int t = 0; t < THREAD; ++t) {
        lavoratori.emplace_back([t, &ricevuti, &totale] {
            for (int i = 0; i < PER_THREAD; ++i) {
                tk::sul_thread_ui([t, i, &ricevuti, &totale] {
                    EXPECT_TRUE(tk::e_thread_ui());
                    // ricevuti[t] is only written inside callbacks that run on the UI thread, so
                    // the per-thread vectors need no lock; totale is atomic because the main
                    // thread reads it while waiting.
                    ricevuti[t].push_back(i);
                    ++totale;
                });
            }
        });
    }
    // Joining only guarantees that every post has been queued; the callbacks run later, while
    // attendi_finche processes events, hence the wait on the 8000 total.
    for (auto& l : lavoratori) l.join();
    ASSERT_TRUE(tk::attendi_finche([&] { return totale == THREAD * PER_THREAD; }));
    for (int t = 0; t < THREAD; ++t) {
        ASSERT_EQ(ricevuti[t].size(), size_t(PER_THREAD));
        // Value i found at position i for every i means this thread's posts were delivered
        // first-in, first-out.
        for (int i = 0; i < PER_THREAD; ++i) ASSERT_EQ(ricevuti[t][i], i) << "thread " << t;
    }
}

// Un thread di lavoro che tocca l'interprete è un errore subito, non un guasto a
// caso più tardi.
TEST_F(Tk, InterpreteDaUnAltroThreadRifiutato) {
#ifndef NDEBUG
    // In debug builds a call from a worker thread must abort with a message containing "fuori dal
    // thread"; the return skips the release-build checks below.
    EXPECT_DEATH(std::thread([] { tk::chiama("set", "x", "1"); }).join(), "fuori dal thread");
    return;
#endif
    // In release builds the same call throws instead: the message must mention "thread", and x
    // must not exist afterwards, showing the command never reached the interpreter.
    std::string errore;
    std::thread([&] {
        try {
            tk::chiama("set", "x", "1");
        } catch (const std::exception& e) {
            errore = e.what();
        }
    }).join();
    EXPECT_NE(errore.find("thread"), std::string::npos);
    EXPECT_EQ(tk::chiama("info", "exists", "x"), "0");
}

TEST_F(Tk, PassaggioConBersaglioScompersoVieneScartato) {
    auto bersaglio = std::make_shared<int>(0);
    std::weak_ptr<void> debole = bersaglio;
    int eseguiti = 0;
    // Only the weak pointer goes with the post; the worker is joined and the target is reset
    // before the UI thread gets to run it.
    std::thread([&] { tk::sul_thread_ui(debole, [&] { ++eseguiti; }); }).join();
    bersaglio.reset();
    bool fatto = false;
    // A marker posted after the first one; once it has run, the earlier post has had its turn, so
    // eseguiti still at 0 means it was dropped.
    tk::sul_thread_ui([&] { fatto = true; });
    ASSERT_TRUE(tk::attendi_finche([&] { return fatto; }));
    EXPECT_EQ(eseguiti, 0);
}

// Each string would do something if Tcl evaluated it (command substitution, a variable, unbalanced
// braces or quotes, a backslash, a semicolon, a newline). Each must survive label text, an entry's
// textvariable in both directions, and a button command argument unchanged.
TEST_F(Tk, TestiOstiliRestanoTesto) {
    std::string bersaglio = prove::cartella_temporanea("tk") + "/x";
    const std::vector<std::string> testi = {
        "[exec touch " + bersaglio + "]", "$x", "{", "\"", "\\", "}{", "a;b", "🗑 Elimina",
        "line\nfeed", "[set ::tcl_platform(os)]"};
    std::string voce = tk::nuovo_nome(".", "voce");
    tk::Variabile var;
    tk::chiama("ttk::entry", voce, "-textvariable", var.nome());
    std::vector<std::string> visti;
    std::string pulsante = tk::nuovo_nome(".", "p");
    tk::chiama("ttk::button", pulsante);
    for (const auto& testo : testi) {
        std::string etichetta = tk::nuovo_nome(".", "et");
        tk::chiama("ttk::label", etichetta, "-text", testo);
        EXPECT_EQ(tk::chiama(etichetta, "cget", "-text"), testo);
        var.set(testo);
        EXPECT_EQ(tk::chiama(voce, "get"), testo);
        tk::chiama(voce, "delete", 0, "end");
        tk::chiama(voce, "insert", 0, testo);
        EXPECT_EQ(var.get(), testo);
        // L'argomento arriva intatto al codice C++.
        std::string cmd =
            tk::comando([&](const std::vector<std::string>& a) { visti.push_back(a.at(0)); });
        // The command is built as a two-word list (cmd, testo), so testo travels as one argument;
        // the callback receives it as a.at(0).
        tk::chiama(pulsante, "configure", "-command", tk::Obj{tk::Obj(cmd), tk::Obj(testo)});
        tk::chiama(pulsante, "invoke");
    }
    tk::elabora_eventi();
    EXPECT_EQ(visti, testi);
    // Had the first string been evaluated anywhere, exec touch would have created this file.
    EXPECT_FALSE(std::filesystem::exists(bersaglio));
}

TEST_F(Tk, ComandoSparisceConIlSuoWidget) {
    std::string w = tk::nuovo_nome(".", "f");
    tk::chiama("ttk::frame", w);
    // Registered with w as its owner, so the Tcl command must vanish when w is destroyed; info
    // commands returns an empty string for a name that doesn't exist.
    std::string cmd = tk::comando([](const std::vector<std::string>&) {}, w);
    EXPECT_EQ(tk::chiama("info", "commands", cmd), cmd);
    tk::chiama("destroy", w);
    EXPECT_EQ(tk::chiama("info", "commands", cmd), "");
}

TEST_F(Tk, EccezioneNelCallbackDiventaErroreTcl) {
    std::string b = tk::nuovo_nome(".", "b");
    tk::chiama("ttk::button", b, "-command", tk::comando([](const std::vector<std::string>&) {
                   throw std::runtime_error("guasto previsto");
               }));
    // Chiamato direttamente: l'errore torna al chiamante.
    try {
        // Invoked directly, the C++ exception becomes a Tcl error and tk::chiama raises it as
        // tk::Errore carrying the original message.
        tk::chiama(b, "invoke");
        FAIL() << "nessun errore";
    } catch (const tk::Errore& e) {
        EXPECT_NE(std::string(e.what()).find("guasto previsto"), std::string::npos);
    }
    // Da un evento: finisce sullo standard error e la finestra resta usabile.
    testing::internal::CaptureStderr();
    // Scheduled with after 0 the invoke runs from the event loop with no caller to receive the
    // error, so it must be reported on standard error.
    tk::chiama("after", 0, tk::Obj{tk::Obj(b), tk::Obj("invoke")});
    // The condition is never true: the call just runs the event loop for the full 200 ms so the
    // scheduled invoke fires.
    tk::attendi_finche([] { return false; }, std::chrono::milliseconds(200));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("guasto previsto"), std::string::npos);
    EXPECT_EQ(tk::chiama("winfo", "exists", b), "1");
}

// Spenti mentre la finestra principale si costruisce, i metodi di input devono
// tornare accesi quando compare: senza, niente tasti morti né composizione.
TEST_F(Tk, MetodiDiInputRiaccesiQuandoLaFinestraPrincipaleCompare) {
    tk::chiama("wm", "deiconify", ".");
    ASSERT_TRUE(tk::attendi_finche([] { return tk::chiama("winfo", "ismapped", ".") == "1"; }));
    EXPECT_TRUE(tk::attendi_finche([] { return tk::chiama("tk", "useinputmethods") == "1"; }));
    // The main window's bind tags must be exactly window, class, all, with no extra tag left over.
    EXPECT_EQ(tk::chiama("bindtags", "."),
              tk::chiama("list", ".", tk::chiama("winfo", "class", "."), "all"));
}

TEST_F(Tk, DialoghiPassanoPerLeProcedureSostituibili) {
    // The four queued answers are used in order by the four dialogs: "yes" gives true, "no" false,
    // "/tmp" the chosen folder, and the last, empty answer gives std::nullopt.
    prove::risposte_dialoghi({"yes", "no", "/tmp", ""});
    EXPECT_TRUE(tk::chiedi_si_no("Titolo", "Domanda?"));
    EXPECT_FALSE(tk::chiedi_si_no("Titolo", "Domanda?"));
    EXPECT_EQ(tk::scegli_cartella("Scegli", "/"), std::optional<std::string>("/tmp"));
    EXPECT_EQ(tk::scegli_file("Scegli", "/"), std::nullopt);
    auto chiamate = prove::dialoghi_chiamati();
    ASSERT_EQ(chiamate.size(), 4u);
    EXPECT_EQ(chiamate[0], "tk_messageBox -title=Titolo -message=Domanda?");
}

// Il dialogo vero del toolkit: pulsanti nella lingua del programma e Invio sul
// pulsante che ha il fuoco, che per una domanda sì/no è No.
TEST_F(Tk, DialogoVeroInLinguaEInvioRispondeNo) {
    // Le prove sostituiscono tk_messageBox: qui torna quello di Tk.
    tk::script("rename tk_messageBox ::prove::_tk_messageBox_finto\n"
               "proc tk_messageBox args { ::tk::MessageBox {*}$args }");
    struct Caso {
        const char* lingua;
        std::string si, no;
    };
    for (const auto& c : {Caso{"it", "Sì", "No"}, Caso{"en", "Yes", "No"}}) {
        SCOPED_TRACE(c.lingua);
        tk::imposta_lingua_dialoghi(c.lingua);
        std::vector<std::string> visti;
        // Il tasto arriva quando il dialogo ha dato il fuoco a un suo pulsante: su un
        // display carico può volerci più di un giro.
        std::function<void()> premi = [&] {
            const std::string w = ".__tk__messagebox";
            try {
                // Retried every 20 ms while the dialog doesn't exist yet or focus still sits on
                // the dialog window itself instead of one of its buttons.
                if (!tk::esiste(w) || tk::chiama("focus", "-lastfor", w) == w) {
                    tk::dopo(20, premi);
                    return;
                }
                // Records both button labels and the focused widget, then presses Return on
                // whatever has focus.
                visti = {tk::chiama(w + ".yes", "cget", "-text"),
                         tk::chiama(w + ".no", "cget", "-text"), tk::chiama("focus", "-lastfor", w)};
                prove::premi_tasto(visti[2], "<Return>");
            } catch (...) {
                // Chiuso senza risposta vale Annulla: la prova fallisce invece di restare appesa.
                tk::chiama("destroy", w);
            }
        };
        // Scheduled before chiedi_si_no, which waits inside the dialog; the callback fires during
        // that wait.
        tk::dopo(20, premi);
        // Return on the focused No button must make the question answer false.
        EXPECT_FALSE(tk::chiedi_si_no("Titolo", "Eliminare?", "warning"));
        ASSERT_EQ(visti.size(), 3u);
        EXPECT_EQ(visti[0], c.si);
        EXPECT_EQ(visti[1], c.no);
        EXPECT_EQ(visti[2], ".__tk__messagebox.no");
    }
    // Restores Italian and puts the replacement messagebox back for the tests that follow,
    // renaming in reverse order.
    tk::imposta_lingua_dialoghi("it");
    tk::script("rename tk_messageBox {}\n"
               "rename ::prove::_tk_messageBox_finto tk_messageBox");
}

}  // namespace
