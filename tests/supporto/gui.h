#pragma once
// Per le prove con finestre vere: Tk inizializzato una volta per processo e
// dialoghi sostituiti da risposte scritte in anticipo.
#include <string>
#include <vector>

namespace prove {

// Inizializza Tk (DISPLAY deve esserci) e toglie finestre e risposte precedenti.
void prepara_tk();
// Come prepara_tk, in italiano, con il tema e la finestra del modulo di accesso.
void prepara_finestra_login();

// I dialoghi rispondono con le risposte date, in ordine; ogni chiamata è registrata
// in dialoghi_chiamati() come "procedura messaggio". La risposta "<Invio>" è il
// tasto Invio: il pulsante -default del messaggio, altrimenti il primo del tipo.
void risposte_dialoghi(const std::vector<std::string>& risposte);
std::vector<std::string> dialoghi_chiamati();

// Un tasto premuto su un widget: i binding dei suoi bindtags in ordine, fino a
// un break, come li eseguirebbe Tk. Non passa dal fuoco della tastiera di X, che
// le prove in parallelo sullo stesso display si rubano: un tasto generato con
// "event generate" a un'applicazione senza fuoco va perso.
void premi_tasto(const std::string& widget, const std::string& sequenza);

}  // namespace prove
