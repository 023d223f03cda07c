// The actions behind the window's three buttons. Each gives the keyboard
// focus back to `origin`, the button that started it, when it ends.
#pragma once

class QWidget;

namespace filecrypt {

// If the working directory holds a key file, asks whether to replace the
// pair ("Replace Key Pair?"); then generates a new pair there.
void generate_keys_gui(QWidget* root, QWidget* origin = nullptr);

// Asks for the file to encrypt, then for the public key ("Select Public
// Key"); if FILE.enc exists, asks whether to replace it ("Replace File?").
void encrypt_file_gui(QWidget* root, QWidget* origin = nullptr);

// Asks for the encrypted file, then for the private key ("Select Private
// Key"); if the decrypted file's name is taken, asks as above.
void decrypt_file_gui(QWidget* root, QWidget* origin = nullptr);

}  // namespace filecrypt
